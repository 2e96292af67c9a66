#pragma once

#include "util/result.h"

#include <cxxabi.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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
using FaultHook =
    std::function<void(const std::string& thread_name, const std::string& what, const std::string& backtrace)>;

// Replaces the process-wide fault hook (none by default).
void set_fault_hook(FaultHook hook);

// Hands a fault to the hook (if any) and logs it at error level, target "corvane_lib".
void report_fault(const std::string& thread_name, const std::string& what, const std::string& backtrace);

// What a thread started by `spawn` is: a worker that ends on its own (a loader, a request, a
// watcher), which `wait_idle` waits for, or a service that lives as long as the process (the
// capture thread, the pipeline, the hotkey thread), which it does not.
enum class ThreadKind { Worker, Service };

// Starts a detached thread named `name` (at most 15 bytes reach the OS; an empty name leaves
// the inherited one). A ProgrammingError or any other exception escaping `fn` is reported
// through `report_fault` and ends only that thread. A worker counts as running (see
// `wait_idle`) until `fn` and everything it captured are gone. Thread-safe.
// Returns an error when the OS cannot create a thread; nothing is counted then.
Result<void> spawn(std::string name, std::function<void()> fn, ThreadKind kind = ThreadKind::Worker);

// The workers started by `spawn` that have not ended yet. Thread-safe.
std::size_t running_workers();

// Waits until every worker started by `spawn` has ended (the calling thread itself excepted,
// when it is such a worker), or until `deadline`. Returns true when none is left running.
// For tests and for quitting; workers started while it waits are waited for too. Thread-safe.
bool wait_idle(std::chrono::steady_clock::time_point deadline);

// The error value that `catch_boundary` gives for an exception: the fault is reported through
// `report_fault` (the fault hook and the log) and becomes "internal error in <what>" with the
// exception's text as its cause. Call it only from inside a catch block.
Error fault_to_error(std::string_view what, std::exception_ptr fault);

namespace detail {
template <typename R>
struct BoundaryResult {
    using type = Result<R>;
};
template <typename T>
struct BoundaryResult<Result<T>> {
    using type = Result<T>;
};
}  // namespace detail

// Runs `fn` on the calling thread and returns what it returns as a Result (`void` becomes
// Result<void>). A ProgrammingError or any other exception escaping `fn` is reported and comes
// back as an error value, so the thread that runs commands or main-thread tasks survives it.
// Locks that `fn` held while it was unwound stay poisoned. Thread-safe as `fn` is.
template <typename F>
auto catch_boundary(std::string_view what, F&& fn) -> typename detail::BoundaryResult<std::invoke_result_t<F>>::type {
    using R = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(fn)();
            return ok();
        } else {
            return std::forward<F>(fn)();
        }
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must finish unwinding
    } catch (...) {
        return fault_to_error(what, std::current_exception());
    }
}

// The name given to `spawn` for the calling thread: "main" on the process's first thread,
// "<unnamed>" on a thread started without a name or not by `spawn`.
const std::string& current_thread_name();

// Installs a terminate handler that reports the fault once (with the exception's text and
// backtrace when there is one) before the process aborts.
void install_terminate_handler();

// True once the terminate handler has begun: the process is about to abort. Async-signal-safe.
bool terminate_in_progress();

}  // namespace corvane::util
