#pragma once

#include <string>
#include <string_view>

namespace corvane::ml_logging {

// Routes the log output of whisper.cpp and of llama.cpp (each with its own ggml) into our
// logger (their warnings and errors at warn level, everything else at debug level), under the
// targets "corvane_lib::asr::whisper" and "corvane_lib::llm::local", instead of raw standard
// error; and keeps both ggml copies from attaching a debugger to the process when one of their
// assertions fails (the reason is logged at error level instead, then the process aborts).
// Idempotent and thread-safe; call it before the first model is loaded (loading an engine does).
void route_library_logs();

// Joins the pieces that the libraries log (a record may be a fragment of a line) into whole
// lines, and hands every finished, non-empty line to `sink`. Exposed for tests.
class LineJoiner {
public:
    template <typename Sink>
    void push(std::string_view text, Sink&& sink) {
        pending_ += text;
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            emit(std::string_view(pending_).substr(start, end - start), sink);
        }
        pending_.erase(0, start);
        // A library that never ends its line must not grow the buffer without bound.
        if (pending_.size() > kMaxPending) {
            emit(pending_, sink);
            pending_.clear();
        }
    }

    // True while a line has begun but not ended.
    bool has_pending() const { return !pending_.empty(); }

private:
    static constexpr std::size_t kMaxPending = 4096;

    template <typename Sink>
    static void emit(std::string_view line, Sink& sink) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            sink(line);
        }
    }

    std::string pending_;
};

// One thread's log records of one library (levels numbered as ggml numbers them; a record may
// be a fragment of a line or continue the previous one) as whole lines in our log under
// `target`: a line with a part from a warning or an error record at warn level, every other line
// at debug level. Exposed for tests.
class LibraryLog {
public:
    explicit LibraryLog(std::string_view target) : target_(target) {}
    void forward(int level, const char* text);

private:
    std::string_view target_;
    LineJoiner joiner_;
    int last_level_ = 0;
    bool pending_severe_ = false;  // the unfinished line holds a warning or an error
};

}  // namespace corvane::ml_logging
