/*
 * Starts a test's program with posix_spawnp and owns it until it is reaped or killed, optionally
 * catching its standard output or error in a pipe. The constructor prepares the environment and
 * argument arrays before spawning. line() and output() share buffer_, so text that line() read
 * past a newline comes first in output(). exit_status() polls waitpid, while kill() and the
 * destructor send SIGKILL and reap. The move operations carry the process id, the pipe and the
 * buffer over to the other object.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

extern char** environ;

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A bare "NAME" has no '=', so find gives npos and the whole entry is the name.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with `changes` laid over it. Built before the spawn, so the child
// runs no allocation between fork and exec.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool changed = false;
        // A change with the same name drops the inherited entry, whether the change sets the
        // variable or removes it.
        for (const auto& change : changes) changed = changed || name_of(change) == name_of(entry);
        if (!changed) out.push_back(entry);
    }
    for (const auto& change : changes) {
        // Bare names only remove a variable, so they are not added back.
        if (change.find('=') != std::string::npos) out.push_back(change);
    }
    return out;
}

// The pointers point into `strings`, which must outlive the result and stay unresized; the
// trailing nullptr ends argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
    using Read = Options::Read;
    int pipe_fds[2] = {-1, -1};
    // A failed pipe leaves pid_ and out_ at -1, so started() is false. O_CLOEXEC keeps the
    // parent's ends out of the child, while the dup2 copies on 1 and 2 stay open there.
    if (options.read != Read::nothing && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    if (options.read == Read::standard_output) options.stdout_fd = pipe_fds[1];
    if (options.read == Read::standard_error) options.stderr_fd = pipe_fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
    if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
    auto env = environment_with(options.env);
    auto envp = c_strings(env);
    auto argv = c_strings(options.argv);
    // A size below 2 means argv was empty, since the vector holds only the nullptr; a failed spawn
    // also leaves pid_ at -1.
    if (argv.size() < 2 || posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (options.read != Read::nothing) {
        ::close(pipe_fds[1]);
        out_ = pipe_fds[0];
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), buffer_(std::move(other.buffer_)) {}

// The swap hands this object's former process and pipe to `other`, whose destructor then kills and
// closes them.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(out_, other.out_);
    std::swap(buffer_, other.buffer_);
    return *this;
}

ChildProcess::~ChildProcess() {
    kill();
    if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd pfd{out_, POLLIN, 0};
        // A timeout or an interrupted poll loops back, where the recomputed time left ends the
        // wait.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        // At end of file, text after the last newline stays in buffer_ for output().
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::string ChildProcess::output() {
    std::string text = std::exchange(buffer_, {});
    char chunk[4096];
    // Blocks until every writer has closed the pipe.
    for (ssize_t n; out_ >= 0 && (n = ::read(out_, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

std::optional<int> ChildProcess::exit_status(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Cleared once reaped, so kill() never signals an id the system may reuse.
            pid_ = -1;
            // A SIGKILL (9) gives 137, a SIGSEGV (11) gives 139.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace corvane::testing
