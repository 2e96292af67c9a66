/*
 * Runs detached threads whose escaping exceptions become fault reports, keeps a count of live
 * worker threads, and captures call stacks through libbacktrace. `spawn` counts a worker before
 * its thread exists, and `run_thread` names the thread, gives it a signal stack, runs the body and
 * hands any escaping exception to `describe_fault` and `report_fault`. `CountedThread`'s
 * destructor then uncounts the worker and wakes `wait_idle`. `ProgrammingError` stores raw program
 * counters when constructed and symbolises them at most once, on demand. `report_fault` copies the
 * hook under its mutex and calls it unlocked; `on_terminate` reports at most once per process
 * before aborting.
 */
#include "util/thread.h"

#include "util/log.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::util {

namespace {

constexpr const char* kTarget = "corvane_lib";
constexpr int kMaxFrames = 128;
// Linux caps thread names at 16 bytes including the terminating NUL, so 15 is the most
// `pthread_setname_np` accepts.
constexpr std::size_t kMaxOsThreadName = 15;

// Error callback for libbacktrace that drops every message; a failure then just yields fewer
// frames or fewer names.
void ignore_error(void*, const char*, int) {}

// libbacktrace keeps its debug-info cache in a state that can never be freed; one per process.
backtrace_state* backtrace_state_once() {
    // The function-local static is initialised once on first use, so a null result from a failed
    // creation is kept too; every caller checks for null.
    static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
    return state;
}

std::string demangle(const char* name) {
    if (name == nullptr) return "??";
    int status = 0;
    // `__cxa_demangle` allocates its result with malloc; a nonzero status means the name is not a
    // mangled C++ name, and it is returned unchanged.
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string out(plain);
    std::free(plain);
    return out;
}

struct Frames {
    std::vector<std::uintptr_t> pcs;
};

int collect_pc(void* data, std::uintptr_t pc) {
    auto* frames = static_cast<Frames*>(data);
    if (pc == static_cast<std::uintptr_t>(-1)) return 1;  // end-of-stack marker
    frames->pcs.push_back(pc);
    // A nonzero return stops the walk, so at most kMaxFrames (128) frames are kept.
    return frames->pcs.size() >= kMaxFrames ? 1 : 0;
}

// Not inlined, so that it has its own frame and `skip + 1` drops exactly this function plus `skip`
// callers. `capture_backtrace` passes 1, which also removes its own frame.
__attribute__((noinline)) std::vector<std::uintptr_t> capture_pcs(int skip) {
    Frames frames;
    if (backtrace_state* state = backtrace_state_once()) {
        backtrace_simple(state, skip + 1, collect_pc, ignore_error, &frames);
    }
    return std::move(frames.pcs);
}

struct Symbolizer {
    std::string out;
    std::size_t index = 0;
    bool found = false;
};

// libbacktrace may call this several times for one pc, once per inlined frame, and each call gets
// its own index. Frames with neither file nor function leave `found` false so that `symbolize`
// falls back to the symbol table.
int on_pcinfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto* s = static_cast<Symbolizer*>(data);
    if (function == nullptr && file == nullptr) return 0;
    s->found = true;
    s->out += fmt::format("{:>4}: {}\n", s->index++, demangle(function));
    if (file != nullptr) s->out += fmt::format("        at {}:{}\n", file, line);
    return 0;
}

// Fallback when no debug info matched: the symbol-table name plus the raw address in hex.
void on_syminfo(void* data, std::uintptr_t pc, const char* symname, std::uintptr_t, std::uintptr_t) {
    auto* s = static_cast<Symbolizer*>(data);
    s->out += fmt::format("{:>4}: {} ({:#x})\n", s->index++, demangle(symname), pc);
}

// `index` runs across all pcs, so frame numbers are continuous even when inlined frames add extra
// lines.
std::string symbolize(const std::vector<std::uintptr_t>& pcs) {
    backtrace_state* state = backtrace_state_once();
    if (state == nullptr) return "<backtrace unavailable>\n";
    Symbolizer s;
    for (std::uintptr_t pc : pcs) {
        s.found = false;
        backtrace_pcinfo(state, pc, on_pcinfo, ignore_error, &s);
        if (!s.found) backtrace_syminfo(state, pc, on_syminfo, ignore_error, &s);
    }
    return s.out;
}

struct FaultHookSlot {
    std::mutex mutex;
    FaultHook hook;
};

// Process-wide and never destroyed: threads may still report while the process exits.
FaultHookSlot& fault_hook_slot() {
    static auto* slot = new FaultHookSlot();
    return *slot;
}

thread_local std::string t_thread_name;
thread_local bool t_counted = false;  // this thread is a worker started by `spawn`

// The workers started by `spawn` that are still running. Never destroyed: detached threads may
// still end while the process exits.
struct RunningThreads {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
};

RunningThreads& running() {
    static auto* threads = new RunningThreads();
    return *threads;
}

// Paired with `count_ended`; `spawn` calls it before the thread exists, and every failure path in
// `spawn` undoes it.
void count_started() {
    RunningThreads& threads = running();
    std::lock_guard lock(threads.mutex);
    ++threads.count;
}

void count_ended() {
    RunningThreads& threads = running();
    {
        std::lock_guard lock(threads.mutex);
        --threads.count;
    }
    // Notifies after the mutex is released so that woken waiters don't immediately block on it;
    // `notify_all` because several `wait_idle` callers may wait.
    threads.changed.notify_all();
}

// Uncounts a worker when its body is done, also when the body is unwound by cancellation.
class CountedThread {
public:
    // Setting `t_counted` here lets a worker that calls `wait_idle` leave itself out of the count.
    explicit CountedThread(bool counted) : counted_(counted) { t_counted = counted; }
    // Runs on normal return and during unwinding, forced unwinding included, so each counted
    // worker is uncounted exactly once.
    ~CountedThread() {
        if (!counted_) return;
        t_counted = false;
        count_ended();
    }
    CountedThread(const CountedThread&) = delete;
    CountedThread& operator=(const CountedThread&) = delete;

private:
    bool counted_;
};

// A signal stack of the calling thread's own, for as long as it lives: a thread that overflows
// its stack can then still run the crash signal handler (which asks for the stack to be
// switched). Without memory for it, the thread just runs without one.
class SignalStack {
public:
    SignalStack() {
        const long minimum = ::sysconf(_SC_SIGSTKSZ);
        // At least 64 KiB, or more when the system reports a larger minimum; a non-positive
        // sysconf answer falls back to 64 KiB.
        size_ = std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
        void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = size_;
        // If registration fails the mapping is released and `memory_` stays null, so the
        // destructor does nothing.
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(memory, size_);
            return;
        }
        memory_ = memory;
    }
    ~SignalStack() {
        if (memory_ == nullptr) return;
        stack_t off{};
        // The alternate stack is disabled before it is unmapped, so no signal can be delivered
        // onto freed memory.
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory_, size_);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
};

std::string os_thread_name(const std::string& name) {
    if (name.size() <= kMaxOsThreadName) return name;
    std::size_t cut = kMaxOsThreadName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 chars
    return name.substr(0, cut);
}

// The text and, for a ProgrammingError, the backtrace of a caught exception.
struct FaultText {
    std::string what;
    std::string trace;
};

FaultText describe_fault(std::exception_ptr fault) {
    try {
        // Rethrowing lets the handlers classify by type. ProgrammingError must come first because
        // it is also a std::exception.
        std::rethrow_exception(std::move(fault));
    } catch (const ProgrammingError& e) {
        return {e.what(), e.backtrace()};
    } catch (const std::exception& e) {
        return {e.what(), ""};
    } catch (...) {
        return {"unknown exception", ""};
    }
}

// Declaration order matters here. `counted` is built first and destroyed last, so the worker stays
// counted until the signal stack and the body are gone.
void run_thread(const std::string& name, std::function<void()> taken, bool counted_worker) {
    CountedThread counted(counted_worker);
    SignalStack signal_stack;
    // A by-value parameter may be destroyed only after the call returns, outside `counted`'s
    // lifetime. Moving it into a local keeps the captures' destruction inside it.
    std::function<void()> fn = std::move(taken);  // destroyed before `counted`, whatever happens
    t_thread_name = name;
    if (!name.empty()) pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
    // Read after `t_thread_name` is set, so a report shows the spawn name, or the fallback when
    // the name is empty.
    const std::string& shown = current_thread_name();
    try {
        fn();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must finish unwinding
    } catch (...) {
        // The fault is reported and the thread then returns normally, so the exception never
        // reaches std::terminate.
        const FaultText fault = describe_fault(std::current_exception());
        report_fault(shown, fault.what, fault.trace);
    }
}

// Set by the first `on_terminate`. A later or recursive terminate, for example one raised inside
// `report_fault`, skips reporting and goes straight to abort.
std::atomic<bool> g_terminating{false};
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    if (!g_terminating.exchange(true)) {
        std::string what = "terminate called without an active exception";
        std::string trace;
        // Non-null when terminate runs while an exception is being handled.
        if (std::exception_ptr current = std::current_exception()) {
            FaultText fault = describe_fault(std::move(current));
            what = std::move(fault.what);
            trace = std::move(fault.trace);
        }
        // Without a ProgrammingError trace, the stack of the terminate handler itself is reported
        // instead.
        if (trace.empty()) trace = capture_backtrace();
        report_fault(current_thread_name(), what, trace);
    }
    // Chains to the handler that was installed before; std::abort follows in case that handler
    // returns.
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

// Shared by every copy of the exception. `once` makes several threads calling `backtrace()` on
// copies symbolise only once.
struct ProgrammingError::Trace {
    std::vector<std::uintptr_t> pcs;
    std::once_flag once;
    std::string text;
};

ProgrammingError::ProgrammingError(const std::string& what)
    : std::logic_error(what), trace_(std::make_shared<Trace>()) {
    // Skips this constructor's frame on top of `capture_pcs`'s own.
    trace_->pcs = capture_pcs(1);
}

ProgrammingError::ProgrammingError(const char* what) : std::logic_error(what), trace_(std::make_shared<Trace>()) {
    trace_->pcs = capture_pcs(1);
}

const std::string& ProgrammingError::backtrace() const {
    // Symbolisation cost is paid only when the text is asked for; the result is cached in the
    // shared Trace.
    std::call_once(trace_->once, [this] { trace_->text = symbolize(trace_->pcs); });
    return trace_->text;
}

void throw_bad_result_access(const char* what, const Error* error) {
    if (error == nullptr) throw ProgrammingError(what);
    throw ProgrammingError(fmt::format("{}: {}", what, error->chain()));
}

std::string capture_backtrace() { return symbolize(capture_pcs(1)); }

void set_fault_hook(FaultHook hook) {
    FaultHookSlot& slot = fault_hook_slot();
    std::lock_guard lock(slot.mutex);
    slot.hook = std::move(hook);
}

void report_fault(const std::string& thread_name, const std::string& what, const std::string& backtrace) {
    // The hook is copied under the lock and called outside it. A hook that itself calls
    // `set_fault_hook` or `report_fault` then doesn't deadlock, and a slow hook doesn't block
    // other reporters.
    FaultHook hook;
    {
        FaultHookSlot& slot = fault_hook_slot();
        std::lock_guard lock(slot.mutex);
        hook = slot.hook;
    }
    if (hook) {
        try {
            hook(thread_name, what, backtrace);
        } catch (...) {
            // A failing reporter must not take the reporting thread down with it.
        }
    }
    if (backtrace.empty()) {
        log::error(kTarget, "thread {:?} failed: {}", thread_name, what);
    } else {
        std::string_view frames = backtrace;
        while (!frames.empty() && frames.back() == '\n') frames.remove_suffix(1);
        log::error(kTarget, "thread {:?} failed: {}\nbacktrace:\n{}", thread_name, what, frames);
    }
}

Result<void> spawn(std::string name, std::function<void()> fn, ThreadKind kind) {
    const bool worker = kind == ThreadKind::Worker;
    if (worker) count_started();  // before the thread runs, so a waiter never misses it
    try {
        // Copies `name` and moves `fn` into the thread; the std::thread constructor throws
        // std::system_error when no thread can be created.
        std::thread thread([name, fn = std::move(fn), worker]() mutable { run_thread(name, std::move(fn), worker); });
        // Nothing joins the thread. A worker's end is seen only through the count; a service's not
        // at all.
        thread.detach();
    } catch (const std::system_error& e) {
        if (worker) count_ended();
        return Error(fmt::format("failed to spawn thread {:?}: {}", name, e.code().message()));
    } catch (const std::exception& e) {
        if (worker) count_ended();
        return Error(fmt::format("failed to spawn thread {:?}: {}", name, e.what()));
    }
    return ok();
}

std::size_t running_workers() {
    RunningThreads& threads = running();
    std::lock_guard lock(threads.mutex);
    // A snapshot only; the count may change as soon as the lock is released.
    return threads.count;
}

bool wait_idle(std::chrono::steady_clock::time_point deadline) {
    // A worker that waits counts itself, so it waits for a count of at most 1; otherwise it would
    // wait on itself until the deadline.
    const std::size_t self = t_counted ? 1 : 0;
    RunningThreads& threads = running();
    std::unique_lock lock(threads.mutex);
    // The predicate is rechecked on every notification; on timeout its final value is returned.
    return threads.changed.wait_until(lock, deadline, [&] { return threads.count <= self; });
}

Error fault_to_error(std::string_view what, std::exception_ptr fault) {
    const FaultText described = describe_fault(std::move(fault));
    report_fault(current_thread_name(), fmt::format("{}: {}", what, described.what), described.trace);
    return Error(fmt::format("internal error in {}", what), Error(described.what));
}

const std::string& current_thread_name() {
    // Leaked on purpose, so the returned references stay valid for reports made while the process
    // exits.
    static const auto* main_name = new std::string("main");
    static const auto* unnamed = new std::string("<unnamed>");
    if (!t_thread_name.empty()) return t_thread_name;
    // On Linux the first thread's thread id equals the process id.
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? *main_name : *unnamed;
}

void install_terminate_handler() {
    std::terminate_handler previous = std::set_terminate(on_terminate);
    // Installing twice would make `previous` equal `on_terminate` and make it chain to itself, so
    // the earlier handler is kept instead.
    if (previous != on_terminate) g_previous_terminate = previous;
}

bool terminate_in_progress() { return g_terminating.load(std::memory_order_relaxed); }

}  // namespace corvane::util
