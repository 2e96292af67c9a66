/*
 * Loads a whisper.cpp model into an engine and turns sample buffers into transcripts. load refuses
 * a path that is not UTF-8 or holds a NUL byte, and then a model file that check_model_file
 * rejects. Only after that does it create a context and a single decoding state, both owned by the
 * engine; every transcription reuses that one state. transcribe packs its arguments into a
 * Request. run then pads short audio, runs the full pipeline, joins the segment texts and fills in
 * the language and duration, using the free helper functions further down.
 */
#include "asr/whisper.h"

#include <unistd.h>
#include <whisper/whisper.h>

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "asr/whisper_file.h"
#include "ml_logging.h"
#include "util/log.h"
#include "util/text.h"

namespace corvane::asr::whisper {
namespace {

constexpr std::string_view kTarget = "corvane_lib::asr::whisper";
constexpr std::size_t kOneSecond = resample::OUTPUT_RATE;

constexpr std::string_view kLoadFailed = "Failed to create a new whisper context.";
util::Error load_failed() { return util::Error(std::string(kLoadFailed)); }
// Both failures carry the same top message; load_refused adds the checker's error beneath it as
// the cause.
util::Error load_refused(const util::Error& why) { return util::Error(std::string(kLoadFailed), why); }

}  // namespace

void WhisperEngine::ContextDeleter::operator()(whisper_context* ctx) const { whisper_free(ctx); }
void WhisperEngine::StateDeleter::operator()(whisper_state* state) const { whisper_free_state(state); }

WhisperEngine::WhisperEngine(std::shared_ptr<whisper_context> ctx, std::unique_ptr<whisper_state, StateDeleter> state,
                             int n_threads)
    : ctx_(std::move(ctx)), state_(std::move(state)), n_threads_(n_threads) {}

WhisperEngine::~WhisperEngine() = default;

util::Result<std::unique_ptr<WhisperEngine>> WhisperEngine::load(const std::filesystem::path& path, int n_threads) {
    const std::string& native = path.native();
    if (!util::is_valid_utf8(native)) return util::Error("non-utf8 model path");
    // c_str stops at the first NUL, so a path with one inside would hand whisper.cpp a shorter
    // path naming a different file.
    if (const auto nul = native.find('\0'); nul != std::string::npos) {
        return util::Error(fmt::format("A null byte was detected in a user-provided string. Index: {}", nul));
    }

    // whisper.cpp aborts the process on some damaged files instead of failing: never hand it one.
    if (auto checked = check_model_file(path); !checked) return load_refused(checked.error());

    ml_logging::route_library_logs();
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = true;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;

    try {
        // The context is created without a state of its own. The state comes from
        // whisper_init_state, and if that fails the context is freed as ctx leaves scope.
        std::shared_ptr<whisper_context> ctx(whisper_init_from_file_with_params_no_state(native.c_str(), params),
                                             ContextDeleter{});
        if (!ctx) return load_failed();
        std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(ctx.get()));
        if (!state) return load_failed();
        return std::unique_ptr<WhisperEngine>(new WhisperEngine(std::move(ctx), std::move(state), n_threads));
    } catch (const std::exception& e) {
        // Exceptions during creation end in the same load failure as a null return; the path and
        // the reason are only logged.
        log::warn(kTarget, "whisper.cpp failed to load {}: {}", native, e.what());
        return load_failed();
    }
}

util::Result<Transcript> WhisperEngine::transcribe(std::span<const float> samples, const std::string& language,
                                                   const std::string& initial_prompt, bool translate) {
    if (samples.empty()) return util::Error("empty audio");
    // Example: with n_threads_ 0 on a machine with 12 processors online, the request asks for 8
    // threads; a fixed n_threads_ of 1 is used as is.
    const Request request{language, prompt_up_to_nul(initial_prompt), translate,
                          n_threads_ > 0 ? n_threads_ : thread_count()};
    try {
        return run(samples, request);
    } catch (const std::exception& e) {
        return util::Error(fmt::format("whisper.cpp failed: {}", e.what()));
    }
}

util::Result<Transcript> WhisperEngine::run(std::span<const float> samples, const Request& request) {
    // padded is declared outside the branch because input may point into it, and it must live
    // until whisper.cpp has read the samples.
    std::vector<float> padded;
    std::span<const float> input = samples;
    // Example: 8000 samples, under one second, become a copy of kPaddedSamples length with zeros
    // after the original 8000.
    if (samples.size() < kOneSecond) {
        padded = padded_input(samples);
        input = padded;
    }

    // whisper.cpp takes the sample count as int, so anything over INT_MAX samples is refused
    // before the cast instead of wrapping.
    if (input.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return util::Error("the recording is too long for whisper.cpp");
    }
    const whisper_full_params params = make_params(request);
    const int code =
        whisper_full_with_state(ctx_.get(), state_.get(), params, input.data(), static_cast<int>(input.size()));
    if (code != 0) return util::Error(full_error_message(code));

    std::string text;
    const int segments = whisper_full_n_segments_from_state(state_.get());
    // Segment texts are joined in order with nothing between them, and the whole text is trimmed
    // afterwards.
    for (int i = 0; i < segments; ++i) {
        const char* segment = whisper_full_get_segment_text_from_state(state_.get(), i);
        if (segment == nullptr) return util::Error("Whisper returned a null pointer.");
        text += util::lossy_utf8(segment);
    }

    Transcript transcript;
    transcript.text = std::string(util::trim(text));
    transcript.language = request.language;
    // For "auto" the detected language is read from the state after the run. If whisper.cpp gives
    // no name for the detected id, the transcript falls back to "en".
    if (request.language == "auto") {
        const char* detected = whisper_lang_str(whisper_full_lang_id_from_state(state_.get()));
        transcript.language = detected != nullptr ? detected : "en";
    }
    // Duration is computed from the caller's sample count, not from the padded length.
    transcript.duration_secs = duration_secs(samples.size());
    return transcript;
}

whisper_full_params make_params(const Request& request) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = request.n_threads;
    params.translate = request.translate;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    params.language = request.language.c_str();
    if (!request.initial_prompt.empty()) params.initial_prompt = request.initial_prompt.c_str();
    return params;
}

// Example: "ab\0cd" becomes "ab". With no NUL, find returns npos and substr keeps the whole
// prompt.
std::string prompt_up_to_nul(const std::string& prompt) { return prompt.substr(0, prompt.find('\0')); }

int thread_count(long processors_online) {
    // sysconf returns -1 when it cannot tell, which lands here. Otherwise 3 processors give 3 and
    // 16 give 8.
    if (processors_online <= 0) return 4;
    return static_cast<int>(std::min<long>(processors_online, 8));
}

int thread_count() { return thread_count(sysconf(_SC_NPROCESSORS_ONLN)); }

std::vector<float> padded_input(std::span<const float> samples) {
    std::vector<float> input(samples.begin(), samples.end());
    // The copy is made in every case, and only input under one second is extended: for example,
    // 100 samples gain 17500 zeros.
    if (input.size() < kOneSecond) input.resize(kPaddedSamples, 0.0f);
    return input;
}

std::string full_error_message(int code) {
    switch (code) {
        case -1:
            return "Failed to calculate the spectrogram for some reason.";
        case 7:
            return "Failed to run the encoder.";
        case 8:
            return "Failed to run the decoder.";
        default:
            return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
    }
}

}  // namespace corvane::asr::whisper
