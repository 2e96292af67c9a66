#include "ml_logging.h"

#include "util/log.h"

#include <llama/llama.h>
#include <whisper/whisper.h>

#include <mutex>

namespace corvane::ml_logging {

namespace {

constexpr std::string_view kWhisperTarget = "corvane_lib::asr::whisper";
constexpr std::string_view kLlamaTarget = "corvane_lib::llm::local";

// The levels of both ggml copies (whisper.cpp's and llama.cpp's share the numbering).
constexpr int kLevelWarn = 3;
constexpr int kLevelCont = 5;  // continues the previous record at its level

// Joins one thread's fragments into lines (lines of two threads never mix) and remembers which
// level the line being joined has: warnings and errors go to our log as warn, the rest as debug.
class LibraryLog {
public:
    void forward(std::string_view target, int level, const char* text) {
        if (text == nullptr) return;
        if (level != kLevelCont) last_level_ = level;
        const bool severe = last_level_ >= kLevelWarn;
        if (!log::enabled(log::Level::Warn, target)) return;
        bool first_line = true;
        joiner_.push(text, [&](std::string_view line) {
            const bool line_severe = severe || (first_line && pending_severe_);
            first_line = false;
            if (line_severe) {
                log::warn(target, "{}", line);
            } else {
                log::debug(target, "{}", line);
            }
        });
        pending_severe_ = first_line ? (pending_severe_ || severe) : severe;
    }

private:
    LineJoiner joiner_;
    int last_level_ = 0;
    bool pending_severe_ = false;  // the unfinished line holds a warning or an error
};

void whisper_log(wsp_ggml_log_level level, const char* text, void* /*user_data*/) {
    thread_local LibraryLog library_log;
    library_log.forward(kWhisperTarget, static_cast<int>(level), text);
}

void llama_log(lm_ggml_log_level level, const char* text, void* /*user_data*/) {
    thread_local LibraryLog library_log;
    library_log.forward(kLlamaTarget, static_cast<int>(level), text);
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
