#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/llm.h"
#include "util/guarded.h"
#include "util/result.h"

#include <llama/llama-cpp.h>

// A GGUF language model run on this machine through llama.cpp. Every request is independent:
// a fresh context, no history, a fixed sampling seed.
namespace corvane::llm::local {

inline constexpr std::uint32_t kMinContext = 512;
inline constexpr float kTemperature = 0.2f;
inline constexpr float kTopP = 0.9f;
inline constexpr std::uint32_t kSeed = 42;

// A hold on llama.cpp's process-wide back end: initialised with the first hold, freed when the
// last one goes, initialised again by a later hold.
class BackendHold {
public:
    static BackendHold acquire();
    BackendHold(BackendHold&& other) noexcept;
    BackendHold& operator=(BackendHold&&) = delete;
    BackendHold(const BackendHold&) = delete;
    ~BackendHold();

    // The holds alive in the process.
    static std::size_t count();

private:
    BackendHold() = default;
    bool held_ = false;
};

// A token whose text the tokenizer may match as one piece: control, user-defined and unknown
// tokens of the vocabulary.
struct SpecialToken {
    std::string text;
    std::int32_t id = 0;
    std::uint32_t attributes = 0;
};

// The templated prompt in pieces: the template's own markup, and the messages it wraps.
struct PromptSegment {
    std::string text;
    bool markup = false;
};

class LocalLlm final : public LlmBackend {
public:
    // Loads the model file; the context size is raised to at least 512 tokens. `n_threads` 0
    // keeps llama.cpp's default thread counts; a positive value fixes them (tests run with one
    // thread, so that tests running side by side do not crowd the processors).
    static util::Result<std::unique_ptr<LocalLlm>> load(const std::filesystem::path& path, std::uint32_t n_ctx,
                                                        int n_threads = 0);

    LocalLlm(const LocalLlm&) = delete;
    LocalLlm& operator=(const LocalLlm&) = delete;
    ~LocalLlm() override;

    std::string name() const override { return "local-llama"; }
    bool healthy() const override { return !lock_.is_poisoned(); }
    util::Result<Completion> complete(const std::string& system, const std::string& user, std::uint32_t max_tokens,
                                      std::stop_token abandoned) override;

    std::uint32_t n_ctx() const { return n_ctx_; }

    // The prompt tokens of a chat: the model's template applied to the two messages, with only
    // the template's own markup read as special tokens.
    util::Result<std::vector<std::int32_t>> prompt_tokens(const std::string& system, const std::string& user) const;

private:
    LocalLlm(BackendHold backend, llama_model_ptr model, std::uint32_t n_ctx, int n_threads);

    // The model's own chat template applied to the two messages.
    util::Result<std::vector<PromptSegment>> templated(const std::string& system, const std::string& user) const;
    util::Result<Completion> generate(const std::string& system, const std::string& user, std::uint32_t max_tokens,
                                      const std::stop_token& abandoned);

    // Declared first so that the back end is released after the model is freed.
    BackendHold backend_;
    llama_model_ptr model_;
    util::Guarded<std::monostate> lock_;  // one generation at a time
    std::uint32_t n_ctx_;
    int n_threads_;
    std::vector<SpecialToken> specials_;  // longest text first
};

// Applies a chat template to a system and a user message, opening the assistant's turn, and
// tells the template's markup apart from the message texts.
util::Result<std::vector<PromptSegment>> apply_chat_template(const char* tmpl, const std::string& system,
                                                             const std::string& user);

// Tokenizes a templated prompt as llama.cpp would tokenize its whole text with special tokens
// parsed, except that control tokens are recognised only in the template's markup: a message
// that contains a control token's text is read as plain text.
util::Result<std::vector<std::int32_t>> tokenize_segments(const llama_vocab* vocab,
                                                          const std::vector<PromptSegment>& segments,
                                                          const std::vector<SpecialToken>& specials);

// The special tokens of a vocabulary, longest text first.
std::vector<SpecialToken> special_tokens(const llama_vocab* vocab);

}  // namespace corvane::llm::local
