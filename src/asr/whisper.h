#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "asr/asr.h"
#include "util/result.h"

struct whisper_context;
struct whisper_state;
struct whisper_full_params;

// Whisper recognition through whisper.cpp: multilingual, can translate into English and take
// a text prompt.
namespace corvane::asr::whisper {

// Audio shorter than one second is padded with silence to this many samples (1.1 s), so that
// whisper.cpp does not refuse it as too short.
inline constexpr std::size_t kPaddedSamples = 17600;

// What one transcription asks of whisper.cpp.
struct Request {
    std::string language;        // a language code, or "auto" to detect it
    std::string initial_prompt;  // empty: no prompt
    bool translate = false;
    int n_threads = 4;
};

class WhisperEngine final : public AsrEngine {
public:
    // Loads the model file and creates the engine's decoding state. `n_threads` 0 lets each
    // transcription use `thread_count()`; a positive value fixes it (tests run with one thread,
    // so that tests running side by side do not crowd the processors).
    static util::Result<std::unique_ptr<WhisperEngine>> load(const std::filesystem::path& path, int n_threads = 0);

    WhisperEngine(const WhisperEngine&) = delete;
    WhisperEngine& operator=(const WhisperEngine&) = delete;
    ~WhisperEngine() override;

    std::string_view id() const override { return "whisper"; }

    util::Result<Transcript> transcribe(std::span<const float> samples, const std::string& language,
                                        const std::string& initial_prompt, bool translate) override;

private:
    struct ContextDeleter {
        void operator()(whisper_context* ctx) const;
    };
    struct StateDeleter {
        void operator()(whisper_state* state) const;
    };

    WhisperEngine(std::shared_ptr<whisper_context> ctx, std::unique_ptr<whisper_state, StateDeleter> state,
                  int n_threads);

    util::Result<Transcript> run(std::span<const float> samples, const Request& request);

    // Declared in this order so that the state is freed before the context.
    std::shared_ptr<whisper_context> ctx_;
    std::unique_ptr<whisper_state, StateDeleter> state_;
    int n_threads_;
};

// The full-pipeline parameters for a request: whisper.cpp's greedy defaults with our settings.
// The returned parameters point into `request`, which must outlive them.
whisper_full_params make_params(const Request& request);
whisper_full_params make_params(const Request&& request) = delete;

// The prompt whisper.cpp can take: the text up to its first NUL byte (it takes C strings).
std::string prompt_up_to_nul(const std::string& prompt);

// Threads for whisper.cpp: the processors online, at most 8; 4 when the system cannot tell.
int thread_count(long processors_online);
int thread_count();

// The samples handed to whisper.cpp: under one second padded with zeros to 1.1 s, else as given.
std::vector<float> padded_input(std::span<const float> samples);

// The error message for a non-zero result of whisper.cpp's full pipeline.
std::string full_error_message(int code);

}  // namespace corvane::asr::whisper
