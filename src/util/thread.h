#pragma once

#include "util/result.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane::util {

// A broken invariant. Not used for control flow: it ends the thread it is thrown on (see
// `spawn`), poisons the locks that thread held, and reaches the crash reporter with the
// backtrace captured where it was constructed.
class ProgrammingError : public std::logic_error {
public:
    explicit ProgrammingError(const std::string& what);
    explicit ProgrammingError(const char* what);

    // The call stack at construction, one frame per line (symbolised on first use).
    const std::string& backtrace() const;

private:
    struct Trace;
    std::shared_ptr<Trace> trace_;  // shared so that copying the exception never throws
};

// The current call stack, one frame per line, without this function's own frame.
std::string capture_backtrace();

// Receives every fault that ends a thread (and the one that ends the process).
using FaultHook = std::function<void(const std::string& thread_name, const std::string& what,
                                     const std::string& backtrace)>;

// Replaces the process-wide fault hook (none by default).
void set_fault_hook(FaultHook hook);

// Hands a fault to the hook (if any) and logs it at error level, target "corvane_lib".
void report_fault(const std::string& thread_name, const std::string& what, const std::string& backtrace);

// Starts a detached thread named `name` (at most 15 bytes reach the OS; an empty name leaves
// the inherited one). A ProgrammingError or any other exception escaping `fn` is reported
// through `report_fault` and ends only that thread. Fails when the OS cannot create a thread.
Result<void> spawn(std::string name, std::function<void()> fn);

// The name given to `spawn` for the calling thread: "main" on the process's first thread,
// "<unnamed>" on a thread started without a name or not by `spawn`.
const std::string& current_thread_name();

// Installs a terminate handler that reports the fault once (with the exception's text and
// backtrace when there is one) before the process aborts.
void install_terminate_handler();

// True once the terminate handler has begun: the process is about to abort. Async-signal-safe.
bool terminate_in_progress();

}  // namespace corvane::util
