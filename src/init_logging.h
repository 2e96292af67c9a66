#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The log file: one file in the data directory, every line also written to standard error.
namespace corvane::init_logging {

inline constexpr const char* kLogFileName = "corvane.log";
inline constexpr const char* kOldLogFileName = "corvane.log.old";
// A log file larger than this is moved aside at start-up.
inline constexpr std::uintmax_t kRotateAbove = 5'000'000;

// Environment variables read once at start-up.
inline constexpr const char* kFilterVariable = "CORVANE_LOG";
inline constexpr const char* kStyleVariable = "CORVANE_LOG_STYLE";
inline constexpr const char* kDefaultFilter = "info";

// The logger's output: each buffer goes to standard error and then to the log file. Both are
// unbuffered and every failure is ignored; the descriptor is -1 when there is no file. A record
// cut short in the file (a full disk) is never continued by the next one: the next record the
// file takes starts on a new line. Copies share that state; calls must not overlap (the logger
// serialises them).
class Tee {
public:
    // `line_open`: the file does not end in a line feed yet, so the first record begins with one.
    explicit Tee(int fd, bool line_open = false);

    // Always reports the whole buffer as written.
    std::size_t write(std::string_view bytes) const;
    // Nothing is buffered; always succeeds.
    bool flush() const;

    int fd() const { return fd_; }

private:
    int fd_;
    std::shared_ptr<std::atomic<bool>> line_open_;
};

// What the set-up takes from the environment.
struct Environment {
    std::optional<std::string> filter;  // CORVANE_LOG
    std::optional<std::string> style;   // CORVANE_LOG_STYLE

    static Environment from_process();
};

// The log set-up, performed once by `run` with the data directory: creates the directory,
// rotates a log file larger than kRotateAbove to kOldLogFileName, opens the log file for
// appending, installs the process-wide logger and logs the first line. Never fails: without a
// file, logging goes to standard error only.
void init_logging(const std::filesystem::path& data_dir);
void init_logging(const std::filesystem::path& data_dir, const Environment& environment);

}  // namespace corvane::init_logging
