#include "crashes/reporter.h"

#include "crashes/channel.h"
#include "crashes/crashes.h"
#include "crashes/minidump.h"
#include "util/log.h"
#include "util/thread.h"

#include "client/linux/handler/exception_handler.h"
#include "client/linux/minidump_writer/minidump_writer.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <variant>

#include <fmt/format.h>

extern char** environ;

namespace corvane::crashes::reporter {

util::OnceCell<Reporter*> REPORTER;

namespace {

constexpr std::string_view kTarget = "corvane_lib::crashes::reporter";

using CrashContext = google_breakpad::ExceptionHandler::CrashContext;

// What the crash signal path reads. Plain atomics: the handler runs in a signal context.
struct SignalPathState {
    std::atomic<int> channel{-1};
    std::atomic<bool> reporter_alive{false};
    std::atomic<bool> warned{false};
};
SignalPathState g_state;

void warn_reporter_gone(const std::string& why) {
    if (g_state.warned.exchange(true)) return;
    log::warn(kTarget,
              "crash reporter ended: {} — native crash minidumps disabled; fatal programming errors are "
              "still captured in-process",
              why);
}

// Breakpad's filter: whether to ask for a dump at all.
bool should_dump(void* /*context*/) {
    return g_state.reporter_alive.load(std::memory_order_relaxed) && !crashes::fatal_error_reported();
}

// Breakpad's crash handler, on the crashing thread in its signal handler: hand the context to
// the reporter and wait for it. Always "handled", so Breakpad never writes a dump in-process;
// it then restores the default action and the signal ends the process.
bool request_dump(const void* context, size_t size, void* /*user*/) {
    channel::request_dump(g_state.channel.load(std::memory_order_relaxed), context, size, kDumpTimeoutMs);
    return true;
}

util::Error os_error(const char* what, int code) {
    return util::Error(fmt::format("{}: {}", what, std::strerror(code)));
}

util::Result<pid_t> spawn_reporter(const char* argv0, int reporter_fd) {
    std::string program = argv0;
    std::string server_arg = fmt::format("{}={}", kServerSwitch, reporter_fd);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor duplicated onto itself loses close-on-exec in the child only.
    posix_spawn_file_actions_adddup2(&actions, reporter_fd, reporter_fd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    char* args[] = {program.data(), server_arg.data(), nullptr};
    pid_t pid = -1;
    int failed = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return os_error("start the crash reporter", failed);
    return pid;
}

// Reaps the reporter when it ends (it should outlive the app) and turns native reports off.
void watch_reporter(pid_t pid) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        warn_reporter_gone("its status is unknown");
    } else if (WIFSIGNALED(status)) {
        warn_reporter_gone(fmt::format("killed by signal {}", WTERMSIG(status)));
    } else {
        warn_reporter_gone(fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    // Only once the reason is in the log: whoever sees the reporter gone finds it there.
    g_state.reporter_alive.store(false);
}

util::Result<std::vector<std::byte>> read_all(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_error("stat minidump", errno);
    std::vector<std::byte> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return os_error("read minidump", got < 0 ? errno : EIO);
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Writes the minidump of the crashed app (in memory, never on disk) and hands it to the store.
void handle_dump(const channel::DumpRequest& request, Store& store) {
    if (request.context.size() != sizeof(CrashContext)) return;
    CrashContext context;
    std::memcpy(&context, request.context.data(), sizeof(context));

    channel::Fd file(::memfd_create("minidump", MFD_CLOEXEC));
    if (!file.valid()) return;
    // Stacks are sanitised: every stack word that is neither a small integer nor a pointer into
    // the stack or into mapped code is overwritten, so text that lived on a stack (a transcript
    // in a string's inline buffer, a formatted message) never reaches the dump, while return
    // addresses and frame pointers, all the stack walk needs, stay.
    constexpr bool kSkipUnreferencedStacks = false;
    constexpr uintptr_t kNoPrincipalMapping = 0;
    constexpr bool kSanitizeStacks = true;
    if (!google_breakpad::WriteMinidump(file.get(), static_cast<off_t>(kMinidumpSizeLimit), request.sender, &context,
                                        sizeof(context), google_breakpad::MappingList(),
                                        google_breakpad::AppMemoryList(), kSkipUnreferencedStacks, kNoPrincipalMapping,
                                        kSanitizeStacks)) {
        return;
    }
    auto bytes = read_all(file.get());
    if (!bytes || !minidump::strip_private_streams(*bytes)) return;

    NativeCrash crash;
    crash.minidump = std::move(*bytes);
    crash.signal = context.siginfo.si_signo;
    crash.address = reinterpret_cast<std::uintptr_t>(context.siginfo.si_addr);
    crash.thread = context.tid;
    try {
        store.store(crash);
    } catch (...) {
        // The report is lost; the app must still be released.
    }
}

[[noreturn]] void serve(int fd, Store& store) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) ::_exit(1);
    const pid_t parent = ::getppid();
    for (;;) {
        auto received = channel::receive(fd, parent);
        if (!received) continue;  // not a message from the parent: skipped
        if (!*received) break;    // the parent's end closed
        if (auto* tag = std::get_if<channel::Tag>(&**received)) {
            try {
                store.set_tag(tag->key, tag->value);
            } catch (...) {}
        } else {
            handle_dump(std::get<channel::DumpRequest>(**received), store);
        }
    }
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace

util::Result<void> Reporter::send_tag(std::string_view key, std::string_view value) const {
    auto sent = channel::send_tag(channel_, key, value);
    if (!sent) warn_reporter_gone(sent.error().chain());
    return sent;
}

bool Reporter::alive() const { return g_state.reporter_alive.load(); }

int server_fd_from_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with(kServerSwitch)) continue;
        arg.remove_prefix(kServerSwitch.size());
        int fd = -1;
        if (arg.empty() || arg.front() != '=') return -2;
        arg.remove_prefix(1);
        auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), fd);
        if (error != std::errc() || end != arg.data() + arg.size() || fd < 0) return -2;
        return fd;
    }
    return -1;
}

util::Result<Reporter*> start(int argc, char** argv, Store& store) {
    int server_fd = server_fd_from_args(argc, argv);
    if (server_fd != -1) serve(server_fd, store);

    auto channel = channel::make_channel();
    if (!channel) return channel.error().context("create the crash reporter's channel");
    auto pid = spawn_reporter(argc > 0 ? argv[0] : "corvane", channel->reporter.get());
    if (!pid) return pid.error();
    channel->reporter = channel::Fd();
    // Where ptrace is restricted to descendants, the reporter may still dump its parent.
    ::prctl(PR_SET_PTRACER, *pid, 0, 0, 0);

    int app_fd = channel->app.release();
    g_state.channel.store(app_fd);
    g_state.reporter_alive.store(true);
    auto* reporter = new Reporter(app_fd, *pid);  // lives as long as the process
    if (auto watching = util::spawn(
            "crash-reporter", [pid = *pid] { watch_reporter(pid); }, util::ThreadKind::Service);
        !watching) {
        // Without the watcher a dead reporter is only noticed when a tag cannot be sent.
        log::debug(kTarget, "no watcher for the crash reporter: {}", watching.error().chain());
    }
    // Out-of-process mode; the dump request itself goes through `request_dump` above.
    auto* handler = new google_breakpad::ExceptionHandler(google_breakpad::MinidumpDescriptor("/nonexistent"),
                                                          should_dump, nullptr, nullptr, true, app_fd);
    handler->set_crash_handler(request_dump);
    REPORTER.set(reporter);
    return reporter;
}

void set_scope_tags(const std::string& tier, const std::string& engine) {
    Hub::current().set_tag("tier", tier);
    Hub::current().set_tag("engine", engine);
    if (Reporter* const* reporter = REPORTER.get()) {
        if ((*reporter)->send_tag("tier", tier)) util::ignore((*reporter)->send_tag("engine", engine), "a report without the tag is still a report");
    }
}

void HubStore::set_tag(const std::string& key, const std::string& value) { Hub::current().set_tag(key, value); }

void HubStore::store(const NativeCrash& crash) {
    Attachment minidump{"minidump.dmp",
                        std::string(reinterpret_cast<const char*>(crash.minidump.data()), crash.minidump.size()),
                        "event.minidump", "application/octet-stream"};
    Hub::current().capture_event(event_for(crash), {minidump});
}

Event event_for(const NativeCrash& crash) {
    const char* name = sigabbrev_np(crash.signal);
    std::string signal = name != nullptr ? fmt::format("SIG{}", name) : fmt::format("signal {}", crash.signal);
    Event event;
    event.level = Level::Fatal;
    Exception exception;
    exception.type = signal;
    exception.value = fmt::format("Fatal signal {} ({}) at {:#x}", signal, crash.signal, crash.address);
    exception.mechanism = Mechanism{"minidump", false};
    event.exception.push_back(std::move(exception));
    Thread thread;
    thread.id = static_cast<std::uint64_t>(crash.thread);
    thread.crashed = true;
    event.threads.push_back(std::move(thread));
    return event;
}

}  // namespace corvane::crashes::reporter
