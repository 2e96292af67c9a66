/*
 * Runs chat completions on a local llama.cpp model. BackendHold counts the users of the
 * process-wide llama backend: the first holder initialises it and the last one frees it.
 * LocalLlm::load opens a model file, and complete runs one request at a time under a lock.
 * generate builds a fresh context for each request, decodes the templated prompt, and samples
 * tokens until an end-of-generation token, the budget, or the caller's abandonment.
 * apply_chat_template splits the prompt into template markup and message text, so
 * tokenize_segments can recognise control tokens in the markup and never in a message.
 */
#include "llm/local.h"

#include <llama/llama-cpp.h>
#include <llama/llama.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>

#include "ml_logging.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

namespace corvane::llm::local {
namespace {

constexpr std::string_view kTarget = "corvane_lib::llm::local";

// Shared by every BackendHold: the mutex guards `holders`, the number of live holds.
struct BackendState {
    std::mutex mutex;
    std::size_t holders = 0;
};

BackendState& backend_state() {
    static auto* state = new BackendState();  // outlives every hold, also at exit
    return *state;
}

// Rejects text with an embedded nul byte, which would cut the text short where it is passed on as
// a C string. The error gives the byte offset.
util::Result<void> check_no_nul(std::string_view text) {
    if (const auto at = text.find('\0'); at != std::string_view::npos) {
        return util::Error(fmt::format("nul byte found in provided data at position: {}", at));
    }
    return util::ok();
}

constexpr std::string_view kAbandoned = "request abandoned: its caller stopped waiting";

// llama.cpp's abort callback: a decode in progress ends early once the caller has given up.
bool abandoned_by_caller(void* data) { return static_cast<const std::stop_token*>(data)->stop_requested(); }

// RAII for the per-request batch (llama-cpp.h covers the model, the context and the sampler).
class Batch {
public:
    // Allocates room for `capacity` token ids (an embedding size of 0) for a single sequence.
    explicit Batch(std::int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
    ~Batch() { llama_batch_free(batch_); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Appends one token to sequence 0. `logits` requests output at that position, which is needed
    // only where the next token is sampled. The call fails rather than write past the capacity.
    util::Result<void> add(llama_token token, llama_pos pos, bool logits) {
        const std::int32_t i = batch_.n_tokens;
        if (i >= capacity_) return util::Error("the batch has no room for another token");
        batch_.token[i] = token;
        batch_.pos[i] = pos;
        batch_.n_seq_id[i] = 1;
        batch_.seq_id[i][0] = 0;
        batch_.logits[i] = logits ? 1 : 0;
        batch_.n_tokens = i + 1;
        return util::ok();
    }
    void clear() { batch_.n_tokens = 0; }
    // Index of the newest token, the one generate samples from; -1 when the batch is empty.
    std::int32_t last() const { return batch_.n_tokens - 1; }
    llama_batch& get() { return batch_; }

private:
    llama_batch batch_;
    std::int32_t capacity_;
};

util::Result<void> decode(llama_context* ctx, Batch& batch, const std::stop_token& abandoned) {
    const std::int32_t code = llama_decode(ctx, batch.get());
    // The stop token is checked before the return code, so a decode cut short through the abort
    // callback is reported as abandonment rather than as a failure code.
    if (abandoned.stop_requested()) return util::Error(std::string(kAbandoned));
    if (code != 0) return util::Error(fmt::format("llama_decode failed with code {}", code));
    return util::ok();
}

// Formats both messages and adds the assistant prefix (the `true` argument). The first buffer is
// twice the message size plus 256 bytes. When the result needs more, the call returns the needed
// length, the buffer grows to it, and the second attempt fits.
util::Result<std::string> apply_template(const char* tmpl, const std::string& system, const std::string& user) {
    const llama_chat_message messages[] = {{"system", system.c_str()}, {"user", user.c_str()}};
    std::string out(2 * (system.size() + user.size()) + 256, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::int32_t n =
            llama_chat_apply_template(tmpl, messages, 2, true, out.data(), static_cast<std::int32_t>(out.size()));
        if (n < 0) return util::Error(fmt::format("the model's chat template is not supported ({})", n));
        // A length within the buffer means the whole output was written.
        if (static_cast<std::size_t>(n) <= out.size()) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        out.resize(static_cast<std::size_t>(n));
    }
    return util::Error("the chat template's output kept growing");
}

// A marker that occurs in neither message, so the template's markup can be found around it.
std::string marker_for(std::string_view role, const std::string& system, const std::string& user) {
    // Tries k = 0, 1, 2 and so on until the marker appears in neither message; a message that
    // contains the k-th marker only moves the search on to k + 1.
    for (unsigned k = 0;; ++k) {
        std::string marker = fmt::format("\x1e{}-{}\x1e", role, k);
        if (system.find(marker) == std::string::npos && user.find(marker) == std::string::npos) {
            return marker;
        }
    }
}

// Trimming as the built-in templates of llama.cpp do it.
std::string ascii_trim(const std::string& text) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), space);
    // The backward search stops at `begin`, so an all-space text gives an empty string instead of
    // crossing iterators.
    auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), space).base();
    return std::string(begin, end);
}

// Rebuilds the text that a segment split stands for, so it can be compared with the template's
// real output.
std::string joined(const std::vector<PromptSegment>& segments) {
    std::string out;
    for (const auto& s : segments) out += s.text;
    return out;
}

// `buf` is reused across calls and holds at least 64 bytes. A negative result is the size needed,
// so the buffer grows once and the call is repeated. With the last argument false, special tokens
// are not rendered as text.
util::Result<std::string> token_piece(const llama_vocab* vocab, llama_token token, std::string& buf) {
    buf.resize(std::max<std::size_t>(buf.size(), 64));
    std::int32_t n = llama_token_to_piece(vocab, token, buf.data(), static_cast<std::int32_t>(buf.size()), 0, false);
    if (n < 0) {
        buf.resize(static_cast<std::size_t>(-n));
        n = llama_token_to_piece(vocab, token, buf.data(), static_cast<std::int32_t>(buf.size()), 0, false);
    }
    if (n < 0) return util::Error(fmt::format("cannot turn token {} into text", token));
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

// ---- the shared back end ----

BackendHold BackendHold::acquire() {
    auto& state = backend_state();
    std::lock_guard lock(state.mutex);
    // The count changes under the same lock the destructor takes, so backend init and free never
    // run at the same time.
    if (state.holders++ == 0) llama_backend_init();
    BackendHold hold;
    hold.held_ = true;
    return hold;
}

// The moved-from hold ends with `held_` false, so only one of the two holds decrements the count.
BackendHold::BackendHold(BackendHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}

BackendHold::~BackendHold() {
    if (!held_) return;
    auto& state = backend_state();
    std::lock_guard lock(state.mutex);
    // The last release frees the backend; a later acquire initialises it again.
    if (--state.holders == 0) llama_backend_free();
}

// A snapshot taken under the lock; it may change as soon as the function returns.
std::size_t BackendHold::count() {
    auto& state = backend_state();
    std::lock_guard lock(state.mutex);
    return state.holders;
}

// ---- loading ----

LocalLlm::LocalLlm(BackendHold backend, llama_model_ptr model, std::uint32_t n_ctx, int n_threads)
    : backend_(std::move(backend)),
      model_(std::move(model)),
      n_ctx_(n_ctx),
      n_threads_(n_threads),
      specials_(special_tokens(llama_model_get_vocab(model_.get()))) {}

LocalLlm::~LocalLlm() = default;

util::Result<std::unique_ptr<LocalLlm>> LocalLlm::load(const std::filesystem::path& path, std::uint32_t n_ctx,
                                                       int n_threads) {
    BackendHold backend = BackendHold::acquire();  // released again if the load fails
    const std::string& native = path.native();
    // The path is checked for valid UTF-8 and for nul bytes before llama.cpp gets it as a C
    // string.
    if (!util::is_valid_utf8(native)) {
        return util::Error(fmt::format("model path is not valid UTF-8: {}", util::lossy_utf8(native)));
    }
    TRY(check_no_nul(native));

    ml_logging::route_library_logs();
    llama_model_ptr model;
    // A loader exception is logged and leaves `model` empty, so it ends in the same error as a
    // null return.
    try {
        model.reset(llama_model_load_from_file(native.c_str(), llama_model_default_params()));
    } catch (const std::exception& e) {
        log::warn(kTarget, "llama.cpp failed to load {}: {}", native, e.what());
    }
    if (!model) return util::Error("null result from llama cpp");
    // An n_ctx below kMinContext is raised to kMinContext.
    return std::unique_ptr<LocalLlm>(
        new LocalLlm(std::move(backend), std::move(model), std::max(n_ctx, kMinContext), n_threads));
}

// ---- completion ----

util::Result<Completion> LocalLlm::complete(const std::string& system, const std::string& user,
                                            std::uint32_t max_tokens, std::stop_token abandoned) {
    // The lock is held for the whole generation, so requests on one model run one after another. A
    // poisoned lock becomes an error result.
    auto guard = lock_.lock();
    if (!guard) return util::Error("llm lock poisoned");
    // This check comes after the lock is taken, so a request whose caller gave up while it waited
    // in line does no work.
    if (abandoned.stop_requested()) {
        return util::Error("request abandoned: its caller stopped waiting before it ran");
    }
    try {
        return generate(system, user, max_tokens, abandoned);
    } catch (const util::ProgrammingError&) {
        throw;
    } catch (const std::exception& e) {
        return util::Error(fmt::format("llama.cpp failed: {}", e.what()));
    }
}

util::Result<std::vector<PromptSegment>> LocalLlm::templated(const std::string& system, const std::string& user) const {
    // A null name asks for the model's default template. A model without one cannot be prompted.
    const char* tmpl = llama_model_chat_template(model_.get(), nullptr);
    if (tmpl == nullptr) return util::Error("chat template not found - returned null pointer");
    return apply_chat_template(tmpl, system, user);
}

// Produces the tokens that generate would decode for these messages, without creating a context.
util::Result<std::vector<std::int32_t>> LocalLlm::prompt_tokens(const std::string& system,
                                                                const std::string& user) const {
    auto segments = templated(system, user);
    if (!segments) return segments.error();
    return tokenize_segments(llama_model_get_vocab(model_.get()), *segments, specials_);
}

util::Result<Completion> LocalLlm::generate(const std::string& system, const std::string& user,
                                            std::uint32_t max_tokens, const std::stop_token& abandoned) {
    auto segments = templated(system, user);
    if (!segments) return segments.error();

    llama_context_params params = llama_context_default_params();
    params.n_ctx = n_ctx_;
    // A context is created for each request and freed on return. n_batch equals n_ctx so the whole
    // prompt fits in one decode.
    params.n_batch = n_ctx_;
    if (n_threads_ > 0) {
        params.n_threads = n_threads_;
        params.n_threads_batch = n_threads_;
    }
    params.abort_callback = abandoned_by_caller;  // a long prompt decode stops when the caller gives up
    // The callback reads the stop token through this pointer. The pointer stays valid because
    // `ctx` is destroyed before generate returns.
    params.abort_callback_data = const_cast<std::stop_token*>(&abandoned);
    llama_context_ptr ctx(llama_init_from_model(model_.get(), params));
    if (!ctx) return util::Error("null reference from llama.cpp");

    const llama_vocab* vocab = llama_model_get_vocab(model_.get());
    auto tokens = tokenize_segments(vocab, *segments, specials_);
    if (!tokens) return tokens.error();
    const auto n_prompt = static_cast<std::uint32_t>(tokens->size());
    // At least one position must be left for generation: with n_ctx 4096, a prompt of 4096 tokens
    // fails, and one of 4095 leaves a budget of 1.
    if (n_prompt >= n_ctx_) {
        return util::Error(fmt::format("prompt ({} tokens) exceeds context ({})", n_prompt, n_ctx_));
    }

    Batch batch(static_cast<std::int32_t>(n_ctx_));
    for (std::uint32_t i = 0; i < n_prompt; ++i) {
        // Only the last prompt token requests logits, because the first sample is drawn there.
        if (auto r = batch.add((*tokens)[i], static_cast<llama_pos>(i), i + 1 == n_prompt); !r) {
            return r.error();
        }
    }
    TRY(decode(ctx.get(), batch, abandoned));

    // Temperature, then top-p keeping at least one candidate, then a draw seeded with kSeed. The
    // chain is built afresh for each request.
    llama_sampler_ptr sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(kTemperature));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_p(kTopP, 1));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(kSeed));

    // The smaller of the caller's limit and the context that is left: with n_ctx 4096, a
    // 4000-token prompt and max_tokens 256, the budget is 96.
    const std::uint32_t budget = std::min(n_ctx_ - n_prompt, max_tokens);
    // Starts as Budget; only an end-of-generation token changes it.
    Completion completion{"", StopReason::Budget};
    // A token's piece can end inside a UTF-8 character. The decoder carries the partial bytes over
    // to the next piece, and finish_into flushes what remains.
    util::LossyUtf8Decoder utf8;
    std::string piece_buf;
    llama_pos pos = static_cast<llama_pos>(n_prompt);
    for (std::uint32_t produced = 0;; ++produced) {
        // Nobody waits for the answer any more: stop at once and free the model for the next request.
        if (abandoned.stop_requested()) return util::Error(std::string(kAbandoned));
        // Sampling also accepts the token into the chain. One more token is drawn after the
        // budget is spent, only to tell a finished answer from a cut-off one.
        const llama_token token = llama_sampler_sample(sampler.get(), ctx.get(), batch.last());
        // The end-of-generation test comes before the budget test, so a model that finishes
        // exactly at the budget is not reported as cut off.
        if (llama_vocab_is_eog(vocab, token)) {
            completion.stop = StopReason::EndOfGeneration;
            break;
        }
        // With a budget of 0, one token is still drawn: end-of-generation gives an empty finished
        // answer, and any other token gives empty text marked Budget.
        if (produced == budget) break;
        auto piece = token_piece(vocab, token, piece_buf);
        if (!piece) return piece.error();
        utf8.push_into(*piece, completion.text);
        // The sampled token is decoded alone at the next position. Its logits sit at index 0,
        // which batch.last() returns for the next sample.
        batch.clear();
        TRY(batch.add(token, pos++, true));
        TRY(decode(ctx.get(), batch, abandoned));
    }
    utf8.finish_into(completion.text);
    return completion;
}

// ---- prompt building ----

util::Result<std::vector<PromptSegment>> apply_chat_template(const char* tmpl, const std::string& system,
                                                             const std::string& user) {
    // The messages reach the template as C strings, so a nul byte would truncate them.
    TRY(check_no_nul(system));
    TRY(check_no_nul(user));

    // Apply the template to markers in place of the messages to learn where its markup ends
    // and the messages begin.
    const std::string system_marker = marker_for("system", system, user);
    const std::string user_marker = marker_for("user", system, user);
    // The template is applied twice, once to the markers and once to the real messages. The marked
    // output shows where each message sits.
    auto marked = apply_template(tmpl, system_marker, user_marker);
    if (!marked) return marked.error();
    auto real = apply_template(tmpl, system, user);
    if (!real) return real.error();

    // Cuts the marked output at whichever marker comes first and replaces each marker with its
    // message. For a marked output A, system marker, B, user marker, C, the segments are markup A,
    // system, markup B, user, markup C. The list always ends with a markup segment, which may be
    // empty.
    const auto build = [&](const std::string& system_text, const std::string& user_text) {
        std::vector<PromptSegment> segments;
        std::size_t at = 0;
        while (true) {
            const std::size_t s = marked->find(system_marker, at);
            const std::size_t u = marked->find(user_marker, at);
            const std::size_t next = std::min(s, u);
            if (next == std::string::npos) break;
            segments.push_back({marked->substr(at, next - at), true});
            segments.push_back({next == s ? system_text : user_text, false});
            at = next + (next == s ? system_marker.size() : user_marker.size());
        }
        segments.push_back({marked->substr(at), true});
        return segments;
    };

    auto segments = build(system, user);
    // A split is used only if it rebuilds the real output byte for byte.
    if (joined(segments) == *real) return segments;
    // Some templates trim the messages they wrap.
    auto trimmed = build(ascii_trim(system), ascii_trim(user));
    if (joined(trimmed) == *real) return trimmed;
    // When neither rebuild matches, the untrimmed split is still used, so the model gets the
    // messages unchanged even though the template would have altered them.
    log::debug(kTarget, "the chat template rewrites the messages; keeping them as written");
    return segments;
}

// Collects every token marked control, user-defined or unknown that has text. Sorting longest
// first makes split_at match a long special token before any shorter one it contains, and the
// stable sort keeps id order among tokens of equal length.
std::vector<SpecialToken> special_tokens(const llama_vocab* vocab) {
    constexpr auto kSpecial = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN;
    std::vector<SpecialToken> out;
    const std::int32_t n = llama_vocab_n_tokens(vocab);
    for (std::int32_t id = 0; id < n; ++id) {
        const auto attributes = static_cast<std::uint32_t>(llama_vocab_get_attr(vocab, id));
        if ((attributes & kSpecial) == 0) continue;
        const char* text = llama_vocab_get_text(vocab, id);
        if (text == nullptr || *text == '\0') continue;
        out.push_back({text, id, attributes});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SpecialToken& a, const SpecialToken& b) { return a.text.size() > b.text.size(); });
    return out;
}

namespace {

// A piece of the prompt on its way to tokens: raw text (of the markup or of a message), or a
// special token already recognised.
struct Fragment {
    std::string text;
    bool markup = false;
    std::int32_t token = -1;  // >= 0: a special token
};

bool is_ascii_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits the raw fragments at every occurrence of `special`, as llama.cpp's tokenizer does,
// honouring the token's strip attributes. Message text never yields control or unknown tokens.
void split_at(std::list<Fragment>& fragments, const SpecialToken& special) {
    // Control and unknown tokens are matched only in markup; user-defined tokens are matched in
    // message text as well.
    const bool control = (special.attributes & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) != 0;
    for (auto it = fragments.begin(); it != fragments.end(); ++it) {
        if (it->token >= 0 || (control && !it->markup)) continue;
        // Only the first match in a fragment is taken here. The rest goes into `right`, which the
        // loop visits next; "a<X>b<X>c" becomes "a", <X>, "b<X>c", and then the second <X> is
        // split out.
        const std::size_t match = it->text.find(special.text);
        if (match == std::string::npos) continue;

        std::string left = it->text.substr(0, match);
        std::string right = it->text.substr(match + special.text.size());
        // LSTRIP drops the whitespace before the token and RSTRIP the whitespace after it.
        if (special.attributes & LLAMA_TOKEN_ATTR_LSTRIP) {
            while (!left.empty() && is_ascii_space(left.back())) left.pop_back();
        }
        if (special.attributes & LLAMA_TOKEN_ATTR_RSTRIP) {
            right.erase(0, std::find_if_not(right.begin(), right.end(), is_ascii_space) - right.begin());
        }
        const bool markup = it->markup;
        // erase returns the element after the removed one, and insert places new elements before
        // its position. The token fragment goes in, then `right` after it, and `it` steps back to
        // the token so the loop's ++it lands on `right`.
        it = fragments.erase(it);
        if (!left.empty()) fragments.insert(it, Fragment{std::move(left), markup});
        it = fragments.insert(it, Fragment{"", markup, special.id});
        if (!right.empty()) {
            // Continue the search in what follows the match.
            it = fragments.insert(std::next(it), Fragment{std::move(right), markup});
            --it;
        }
    }
}

// Appends the tokens of `text` to `out`. The first guess is one slot per byte plus 8, and a
// negative result gives the count needed. INT32_MIN is not retried because its negation does not
// fit in an int32. Both flags are false: no BOS is added here, and special-token text is not
// parsed, so special tokens come only from split_at.
util::Result<void> tokenize_text(const llama_vocab* vocab, const std::string& text, std::vector<std::int32_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + text.size() + 8);
    std::int32_t n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data() + start,
                                    static_cast<std::int32_t>(out.size() - start), false, false);
    if (n < 0 && n != INT32_MIN) {
        out.resize(start + static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data() + start,
                           static_cast<std::int32_t>(out.size() - start), false, false);
    }
    if (n < 0) return util::Error("the prompt cannot be tokenized");
    out.resize(start + static_cast<std::size_t>(n));
    return util::ok();
}

}  // namespace

util::Result<std::vector<std::int32_t>> tokenize_segments(const llama_vocab* vocab,
                                                          const std::vector<PromptSegment>& segments,
                                                          const std::vector<SpecialToken>& specials) {
    std::list<Fragment> fragments;
    for (const auto& s : segments) {
        // Empty segments are dropped. Each special token, longest first, then splits the fragments
        // in turn.
        if (!s.text.empty()) fragments.push_back({s.text, s.markup});
    }
    for (const auto& special : specials) split_at(fragments, special);

    std::vector<std::int32_t> tokens;
    // BOS is added only when the vocabulary asks for it and defines one.
    if (llama_vocab_get_add_bos(vocab) && llama_vocab_bos(vocab) != LLAMA_TOKEN_NULL) {
        tokens.push_back(llama_vocab_bos(vocab));
    }
    // Neighbouring raw fragments are one run of text, tokenized as a whole.
    std::string run;
    for (const auto& fragment : fragments) {
        if (fragment.token < 0) {
            run += fragment.text;
            continue;
        }
        // The pending text is tokenized before each special token, so the token order follows the
        // prompt.
        if (!run.empty()) {
            TRY(tokenize_text(vocab, run, tokens));
            run.clear();
        }
        tokens.push_back(fragment.token);
    }
    if (!run.empty()) {
        TRY(tokenize_text(vocab, run, tokens));
    }
    return tokens;
}

}  // namespace corvane::llm::local
