#include "platform/linux/web_environment.h"

#include "platform/linux/process_environment.h"
#include "util/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

extern char** environ;

namespace corvane::platform::web_environment {

namespace {

// Long enough for a loaded machine to set up the namespaces; a probe that takes longer counts as
// a sandbox that cannot start.
constexpr std::chrono::seconds kProbeLimit{5};

// WebKit paints our pages' tiles with GL by default, which without a GPU driver is software GL:
// on a first run it compiles its shaders before the settings page can show (seconds on a busy
// machine, with "Loading…" on screen meanwhile), and the recording indicator's redraws cost
// nearly twice the processor time they cost painted on the processor. The web processes
// inherit the choice, applications opened for the user do not; one made by whoever started the
// program stands.
void paint_pages_on_the_processor() {
    process_environment::set_for_own_processes("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    // The tiles are still put together with GL. Software GL (Mesa's llvmpipe) splits every frame
    // over a thread per core; for windows as small as ours, waking them all thirty times a second
    // while the indicator's bars move costs more than the drawing itself, and one thread does it
    // in less time overall. GPU drivers ignore the setting.
    process_environment::set_for_own_processes("LP_NUM_THREADS", "0");
    // Software GL compiles a shader with LLVM for each new kind of drawing, first at start-up,
    // while the settings page waits for its first frame. Our pages' shaders are small: compiled
    // without LLVM's optimisation passes they cost less to build than the passes save, both for
    // the first page (about 0.1 s sooner) and for the indicator's frames.
    process_environment::set_for_own_processes("GALLIVM_PERF", "nopt");
}

std::string first_line_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The names of the threads that run beside this one and were named by whoever started them (GLib
// names its own "gmain" and "gdbus", ours have names too). Threads that libraries start as they
// are loaded keep the program's name; they are not ours to order.
std::vector<std::string> named_threads() {
    const std::string program = first_line_of("/proc/self/comm");
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = first_line_of(it->path() / "comm");
        if (!name.empty() && name != program) names.push_back(name);
    }
    return names;
}

// Everything `fd` yields until its end or `deadline`; false when the deadline came first.
bool read_until_end(int fd, std::chrono::steady_clock::time_point deadline, std::string& text) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        if (ready < 0) return true;  // nothing more can be read
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        if (text.size() < 4096) text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The first line of what the sandbox said, else how it ended.
std::string failure_of(const std::string& said, int status) {
    const std::string first = said.substr(0, said.find('\n'));
    if (!first.empty()) return first;
    if (WIFSIGNALED(status)) return fmt::format("bubblewrap ended with signal {}", WTERMSIG(status));
    return fmt::format("bubblewrap ended with status {}", WEXITSTATUS(status));
}

}  // namespace

util::Result<void> probe_sandbox(const std::filesystem::path& bubblewrap) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return util::Error(std::string("no pipe: ") + std::strerror(errno));
    util::UniqueFd said(pipe_fds[0]);
    util::UniqueFd said_in_child(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, said_in_child.get(), STDERR_FILENO);
    const std::string program = bubblewrap.string();
    const char* argv[] = {program.c_str(),
                          "--die-with-parent",
                          "--unshare-pid",
                          "--unshare-uts",
                          "--unshare-ipc",
                          "--unshare-net",
                          "--ro-bind",
                          "/",
                          "/",
                          "--proc",
                          "/proc",
                          "--dev",
                          "/dev",
                          "--",
                          "/bin/true",
                          nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    said_in_child.reset();
    if (failed != 0) return util::Error("cannot run " + program + ": " + std::strerror(failed));

    std::string text;
    const bool ended = read_until_end(said.get(), std::chrono::steady_clock::now() + kProbeLimit, text);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!ended) return util::Error(fmt::format("bubblewrap did not finish within {} s", kProbeLimit.count()));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return util::ok();
    return util::Error(failure_of(text, status));
}

SandboxDecision decide_sandbox(const std::optional<std::string>& no_sandbox_setting,
                               const std::function<util::Result<void>()>& probe) {
    if (no_sandbox_setting && *no_sandbox_setting != "0") {
        return {false, false, std::string("the pages run without WebKit's sandbox: ") + kNoSandboxVariable + " is set"};
    }
    const auto started = probe();
    if (started) return {true, false, std::nullopt};
    return {false, true,
            "WebKit's sandbox cannot start here (" + started.error().outer() +
                "): the settings window and the indicator run without it"};
}

const Prepared& prepare() {
    static const Prepared prepared = [] {
        Prepared done;
        done.threads_running = named_threads();
        paint_pages_on_the_processor();
        const char* setting = g_getenv(kNoSandboxVariable);
        done.sandbox = decide_sandbox(setting != nullptr ? std::optional<std::string>(setting) : std::nullopt,
                                      [] { return probe_sandbox(); });
        if (done.sandbox.turn_off) process_environment::replace_for_own_processes(kNoSandboxVariable, "1");
        return done;
    }();
    return prepared;
}

std::vector<std::string> notes(const Prepared& prepared) {
    std::vector<std::string> lines;
    if (prepared.sandbox.note) lines.push_back(*prepared.sandbox.note);
    if (!prepared.threads_running.empty()) {
        lines.push_back(fmt::format(
            "the pages' environment was written while these threads ran: {}; one of them may have read it meanwhile",
            fmt::join(prepared.threads_running, ", ")));
    }
    return lines;
}

}  // namespace corvane::platform::web_environment
