#pragma once

#include "crashes/envelope.h"
#include "util/once_cell.h"
#include "util/result.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The native-crash reporter: a second copy of the executable, started with
// "--crash-reporter-server=<fd>", that writes a minidump of the app when the app dies of a
// signal (a bad memory access, an abort, a stack overflow, on any thread) and stores it as a
// report. The app talks to it over a private socket pair (crashes/channel.h) whose reporter end it
// inherits by descriptor; the app's crash signal path only asks the reporter for the dump,
// waits for it, and lets the signal kill the process.
namespace corvane::crashes::reporter {

// The switch that turns a copy of the executable into the reporter.
inline constexpr std::string_view kServerSwitch = "--crash-reporter-server";
// Breakpad trims thread stacks to keep a dump near this size, so a report can always be uploaded.
inline constexpr std::size_t kMinidumpSizeLimit = 1024 * 1024;
// How long the crashing app waits for the reporter to store its report.
inline constexpr int kDumpTimeoutMs = 20'000;

// One native crash of the app, as the reporter received it.
struct NativeCrash {
    std::vector<std::byte> minidump;  // without command line, environment and auxiliary vector
    int signal = 0;
    std::uint64_t address = 0;  // the faulting address the signal carried
    pid_t thread = 0;           // the crashing thread's id
};

// Where the reporter puts what it receives. Called on the reporter's only thread.
class Store {
public:
    virtual ~Store() = default;
    // A scope tag sent by the app (applied to every report stored afterwards).
    virtual void set_tag(const std::string& key, const std::string& value) = 0;
    // Stores one crash; the app stays alive (stopped in its signal handler) until this returns.
    virtual void store(const NativeCrash& crash) = 0;
};

// The app's handle on its running reporter.
class Reporter {
public:
    Reporter(int channel, pid_t pid) : channel_(channel), pid_(pid) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Mirrors a scope tag to the reporter. Thread-safe. Fails once the reporter has ended.
    util::Result<void> send_tag(std::string_view key, std::string_view value) const;
    // The reporter's process id.
    pid_t pid() const { return pid_; }
    // False once the reporter has been seen to end and why has been logged; native crashes then
    // go unrecorded.
    bool alive() const;

private:
    int channel_;
    pid_t pid_;
};

// The running reporter's handle: set once by `start` in the app, never cleared.
extern util::OnceCell<Reporter*> REPORTER;

// The descriptor named by a "--crash-reporter-server=<fd>" argument, -1 when no argument begins
// with the switch, -2 when one does but names no descriptor. Pure.
int server_fd_from_args(int argc, char** argv);

// In a copy started with the switch: serves as the reporter of its parent, putting tags and
// crashes into `store`, and ends the process with status 0 when the parent's end closes (with
// status 1 when the switch names no usable descriptor); it never returns. In the app: starts
// the reporter (the executable itself, /proc/self/exe), installs the crash signal handlers, and
// returns the handle, which is also stored in REPORTER. Fails when the reporter cannot be
// started; the app then runs on without native reports. The abort that follows a programming
// error the in-process client has already stored (`crashes::fatal_error_reported`) is not
// reported again. Call once, on the main thread, right after `init_sentry_at`, before other
// threads exist.
util::Result<Reporter*> start(int argc, char** argv, Store& store);

// The setup hook's two scope tags: set on the in-process client's scope, "tier" first, then
// "engine", and mirrored in that order to the reporter when REPORTER is set (a reporter that
// has ended is skipped after one warning). Thread-safe.
void set_scope_tags(const std::string& tier, const std::string& engine);

// The store of the reporter copy: tags go to the scope of the process-wide hub, and each crash
// becomes a fatal event with the minidump attached ("minidump.dmp", "event.minidump"), captured
// through the hub's client, which `init_sentry_at` bound to the pending folder, so it passes the
// same scrub and lands in the same folder as every other report.
class HubStore final : public Store {
public:
    void set_tag(const std::string& key, const std::string& value) override;
    void store(const NativeCrash& crash) override;
};

// The event for a native crash (without its attachment). Pure.
Event event_for(const NativeCrash& crash);

}  // namespace corvane::crashes::reporter
