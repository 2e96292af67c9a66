#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

// What the program tells WebKit's processes through the environment: how to paint our pages, and
// whether they run in WebKit's sandbox. Written once, before any thread runs (a thread reading
// the environment while it is written can crash), applied by every page the process shows.
namespace corvane::platform::web_environment {

// WebKit's own switch that keeps its processes out of the sandbox.
inline constexpr const char* kNoSandboxVariable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// Where WebKit runs its sandbox from.
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";

// Starts the sandbox WebKit puts a web process in (bubblewrap with new process, host name, IPC
// and network namespaces and its own /proc and /dev) around a program that does nothing, and
// waits for it, at most a few seconds. Fails with what bubblewrap said ("bwrap: Failed to make /
// slave: Invalid argument" in a chroot whose root is not a mount point; "No permissions to
// create new namespace" in a container without that privilege), or why it could not run.
util::Result<void> probe_sandbox(const std::filesystem::path& bubblewrap = kBubblewrap);

// Whether the pages run in the sandbox.
struct SandboxDecision {
    // The pages run in WebKit's sandbox.
    bool sandboxed = true;
    // This process must set kNoSandboxVariable: the sandbox cannot start here.
    bool turn_off = false;
    // One line for the log when the pages run without the sandbox; none otherwise.
    std::optional<std::string> note;
};

// Decides from the value of kNoSandboxVariable that whoever started the program set (none when
// unset) and the probe, which is asked only when the sandbox would be on. Where the sandbox
// cannot start, WebKit would end the whole program at its first page; our pages are our own,
// served from inside the program under a strict content policy, so they run without it.
SandboxDecision decide_sandbox(const std::optional<std::string>& no_sandbox_setting,
                               const std::function<util::Result<void>()>& probe);

// What `prepare` did.
struct Prepared {
    SandboxDecision sandbox;
    // The named threads that ran when the environment was written (GLib's, ours): any means it
    // was written too late.
    std::vector<std::string> threads_running;
};

// Writes the pages' environment (painting on the processor; kNoSandboxVariable where the sandbox
// cannot start) once per process, probing the sandbox; later calls return the first result.
// Call it first in `main`, before any thread starts; the shell calls it too, for programs that
// create a shell without `main` (tests). Values that whoever started the program set stand.
const Prepared& prepare();

// The lines `main` logs about `prepared` once the log is open: the sandbox's note, and a warning
// when the environment was written while other threads ran.
std::vector<std::string> notes(const Prepared& prepared);

}  // namespace corvane::platform::web_environment
