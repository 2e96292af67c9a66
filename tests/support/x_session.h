#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::testing {

// A private X server (Xvfb) on a free display number, stopped (by its pid) when destroyed. It
// never resets: a server that resets when its last client leaves turns away a client that
// connects meanwhile (a program starting while a test's probe of the screen ends).
class XServer {
public:
    explicit XServer(const std::string& screen = "1024x768x24");
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool running() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"
    // Stops the server now (as a crash or logout would).
    void kill();

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Runs a program to its end with DISPLAY set; its standard output, or none when it could not be
// started or exited with a failure.
std::optional<std::string> run_program(const std::vector<std::string>& argv, const std::string& display,
                                       const std::string& stdin_bytes = "");

}  // namespace corvane::testing
