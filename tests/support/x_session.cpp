#include "support/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvane::testing {
namespace {

std::vector<char*> c_args(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> environment_with_display(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + display);
    return env;
}

// Feeds `input` to the program's input socket `feed` (closed once all is sent, or when the
// program stops taking it) while reading its output `from` to its end, so that neither side waits
// on the other's full buffer.
std::string exchange(int feed, const std::string& input, int from) {
    std::string output;
    std::size_t sent = 0;
    if (input.empty()) {
        ::close(feed);
        feed = -1;
    }
    for (;;) {
        pollfd fds[2] = {{from, POLLIN, 0}, {feed, POLLOUT, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (feed >= 0 && fds[1].revents != 0) {
            const ssize_t n = ::send(feed, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (sent == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(feed);
                feed = -1;
            }
        }
        if (fds[0].revents != 0) {
            char buffer[4096];
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (feed >= 0) ::close(feed);
    return output;
}

}  // namespace

XServer::XServer(const std::string& screen) {
    // Close-on-exec, so that no program another thread starts meanwhile holds the write end
    // (which would keep the read below waiting its full time); Xvfb gets it by the spawn's dup.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                                  "tcp",  "-noreset"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor duplicated onto itself loses close-on-exec in the child only.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto argv = c_args(args);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        pid_ = -1;
        ::close(fds[0]);
        return;
    }
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&pfd, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() { kill(); }

void XServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv_in, const std::string& display,
                                       const std::string& stdin_bytes) {
    // Every end is close-on-exec: a program started by another thread meanwhile inherits none
    // (one holding the output's write end would keep the read below from ever seeing its end).
    // The input is a socket, so that feeding a program that has ended or never reads fails
    // with EPIPE instead of raising SIGPIPE.
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<std::string> args = argv_in;
    auto argv = c_args(args);
    auto env_strings = environment_with_display(display);
    auto env = c_args(env_strings);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    const std::string output = exchange(in[1], stdin_bytes, out[0]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

}  // namespace corvane::testing
