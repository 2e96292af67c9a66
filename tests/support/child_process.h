#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// A program a test starts. Destroying it kills (SIGKILL) and reaps it by its id, so a failing
// test leaves nothing running.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv = {};  // argv[0] is looked up on PATH
        // Laid over this process's environment: "NAME=value" sets a variable, a bare "NAME" removes it.
        std::vector<std::string> env = {};
        // Standard output or error into a pipe that line() and output() read. Otherwise each goes
        // to its fd when given, else it is inherited.
        enum class Read { nothing, standard_output, standard_error } read = Read::nothing;
        int stdout_fd = -1;
        int stderr_fd = -1;
    };

    explicit ChildProcess(Options options);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of what it writes to the stream it was started to read, waiting at most `limit`; none at its end or
    // after the limit.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // All it writes to that stream, read to its end.
    std::string output();
    // Its exit status (128 + signal when a signal ended it) once it ends within `limit`.
    std::optional<int> exit_status(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void kill();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace corvane::testing
