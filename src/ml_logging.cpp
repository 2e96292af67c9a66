#include "ml_logging.h"

#include "util/log.h"

#include <llama/llama.h>
#include <whisper/whisper.h>

#include <mutex>

namespace corvane::ml_logging {

namespace {

constexpr std::string_view kWhisperTarget = "corvane_lib::asr::whisper";
constexpr std::string_view kLlamaTarget = "corvane_lib::llm::local";

// Each thread joins its own fragments, so lines of two threads never mix.
void forward(std::string_view target, LineJoiner& joiner, const char* text) {
    if (text == nullptr || !log::enabled(log::Level::Debug, target)) {
        return;
    }
    joiner.push(text, [target](std::string_view line) { log::debug(target, "{}", line); });
}

void whisper_log(wsp_ggml_log_level /*level*/, const char* text, void* /*user_data*/) {
    thread_local LineJoiner joiner;
    forward(kWhisperTarget, joiner, text);
}

void llama_log(lm_ggml_log_level /*level*/, const char* text, void* /*user_data*/) {
    thread_local LineJoiner joiner;
    forward(kLlamaTarget, joiner, text);
}

}  // namespace

void route_library_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(whisper_log, nullptr);
        llama_log_set(llama_log, nullptr);
    });
}

}  // namespace corvane::ml_logging
