#include "ml_logging.h"

#include "util/log.h"

#include <llama/ggml.h>
#include <llama/llama.h>
#include <whisper/ggml.h>
#include <whisper/whisper.h>

#include <mutex>

namespace corvane::ml_logging {

namespace {

constexpr std::string_view kWhisperTarget = "corvane_lib::asr::whisper";
constexpr std::string_view kLlamaTarget = "corvane_lib::llm::local";

// The levels of both ggml copies (whisper.cpp's and llama.cpp's share the numbering).
constexpr int kLevelWarn = 3;
constexpr int kLevelCont = 5;  // continues the previous record at its level

void whisper_log(wsp_ggml_log_level level, const char* text, void* /*user_data*/) {
    thread_local LibraryLog library_log(kWhisperTarget);
    library_log.forward(static_cast<int>(level), text);
}

void llama_log(lm_ggml_log_level level, const char* text, void* /*user_data*/) {
    thread_local LibraryLog library_log(kLlamaTarget);
    library_log.forward(static_cast<int>(level), text);
}

// ggml ends the process when an assertion fails. Its default way there prints a backtrace by
// attaching a debugger (gdb or lldb, when installed) to the process; with a callback of ours it
// only logs why, and the crash reporter sees the abort that follows.
void whisper_abort(const char* message) {
    log::error(kWhisperTarget, "whisper.cpp aborted: {}", message != nullptr ? message : "");
}

void llama_abort(const char* message) {
    log::error(kLlamaTarget, "llama.cpp aborted: {}", message != nullptr ? message : "");
}

}  // namespace

void LibraryLog::forward(int level, const char* text) {
    if (text == nullptr) return;
    if (level != kLevelCont) last_level_ = level;
    const bool severe = last_level_ >= kLevelWarn;
    if (!log::enabled(log::Level::Warn, target_)) return;
    bool first_line = true;
    joiner_.push(text, [&](std::string_view line) {
        // Only the first line finished here can have begun in an earlier record.
        const bool line_severe = first_line ? (pending_severe_ || severe) : severe;
        first_line = false;
        if (line_severe) {
            log::warn(target_, "{}", line);
        } else {
            log::debug(target_, "{}", line);
        }
    });
    // What is left unfinished began in this record, unless nothing was finished at all.
    if (!joiner_.has_pending()) {
        pending_severe_ = false;
    } else if (!first_line) {
        pending_severe_ = severe;
    } else {
        pending_severe_ = pending_severe_ || severe;
    }
}

void route_library_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(whisper_log, nullptr);
        llama_log_set(llama_log, nullptr);
        wsp_ggml_set_abort_callback(whisper_abort);
        lm_ggml_set_abort_callback(llama_abort);
    });
}

}  // namespace corvane::ml_logging
