// Starts the native-crash reporter the way corvane does, then ends the way its argument says:
//   null-write | abort | worker-null-write | stack-overflow | worker-stack-overflow   crash
//       (in crash_by_null_write, crash_by_abort or crash_by_stack_overflow; the worker-* modes on
//       a thread started by util::spawn or std::thread)
//   settled-null-write  waits a second (the reporter copy is then up), then a null write
//   tags          sets the scope tags "tier"=B and "engine"=whisper/base, then a null write
//   kill-reporter kills the reporter, waits until the app has noticed, then a null write
//   programming-error  an uncaught util::ProgrammingError: the in-process client reports it
//   quit          prints "idle 1" when no worker thread is left running, then returns 0
// It prints "ready <reporter pid> <ns the start took>" once the reporter runs and "fault <realtime ns>" just before
// faulting. Both copies write their reports to the data directory's pending folder.
#include "config.h"
#include "crashes/crashes.h"
#include "init_logging.h"
#include "crashes/reporter.h"
#include "util/thread.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace corvane;

void announce_fault() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::printf("fault %lld\n", static_cast<long long>(std::chrono::nanoseconds(now).count()));
    std::fflush(stdout);
}

__attribute__((noinline)) void crash_by_null_write() {
    announce_fault();
    *static_cast<volatile int*>(nullptr) = 1;
}

__attribute__((noinline)) void crash_by_abort() {
    announce_fault();
    std::abort();
}

__attribute__((noinline)) void crash_by_worker_null_write() {
    std::thread worker([] { crash_by_null_write(); });
    worker.join();
}

volatile bool g_recurse = true;  // hides the endless recursion from the compiler

__attribute__((noinline)) int crash_by_stack_overflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == 0) announce_fault();
    if (!g_recurse) return frame[0];
    return crash_by_stack_overflow(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    const crashes::ClientGuard client = crashes::init_sentry_at(crashes::pending_dir());
    crashes::reporter::HubStore store;
    const auto starting = std::chrono::steady_clock::now();
    auto reporter = crashes::reporter::start(argc, argv, store);
    const auto start_ns = std::chrono::nanoseconds(std::chrono::steady_clock::now() - starting).count();
    init_logging::init_logging(config::data_dir());  // as `run` does: the log starts after the reporter
    if (!reporter) {
        std::fprintf(stderr, "no reporter: %s\n", reporter.error().chain().c_str());
        return 2;
    }
    std::printf("ready %d %lld\n", static_cast<int>((*reporter)->pid()), static_cast<long long>(start_ns));
    std::fflush(stdout);

    std::string mode = argc > 1 ? argv[1] : "quit";
    if (mode == "null-write") crash_by_null_write();
    if (mode == "settled-null-write") {  // once the reporter copy has surely finished starting
        std::this_thread::sleep_for(std::chrono::seconds(1));
        crash_by_null_write();
    }
    if (mode == "abort") crash_by_abort();
    if (mode == "worker-null-write") crash_by_worker_null_write();
    if (mode == "stack-overflow") return crash_by_stack_overflow(0);
    if (mode == "worker-stack-overflow") {
        (void)util::spawn("overflowing", [] { crash_by_stack_overflow(0); });
        ::pause();
    }
    if (mode == "tags") {
        crashes::reporter::set_scope_tags("B", "whisper/base");
        crash_by_null_write();
    }
    if (mode == "kill-reporter") {
        ::kill((*reporter)->pid(), SIGKILL);
        for (int i = 0; i < 500 && (*reporter)->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        crash_by_null_write();
    }
    if (mode == "programming-error") throw util::ProgrammingError("probe invariant broken");
    if (mode == "quit") {
        // The reporter's own thread must not hold up waiting for the app's workers.
        std::printf("idle %d\n", util::wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(2)) ? 1 : 0);
        return 0;
    }
    return 3;
}
