// Starts the native-crash reporter the way corvane does, then ends the way its argument says:
//   null-write | abort | worker-null-write | stack-overflow | worker-stack-overflow   crash
//       (in crash_by_null_write, crash_by_abort or crash_by_stack_overflow; the worker-* modes on
//       a thread started by util::spawn or std::thread)
//   settled-null-write  waits a second (the reporter copy is then up), then a null write
//   tags          sets the scope tags "tier"=B and "engine"=whisper/base, then a null write
//   kill-reporter kills the reporter, waits until the app has noticed, then a null write
//   programming-error  an uncaught util::ProgrammingError: the in-process client reports it
//   quit          prints "idle 1" when no worker thread is left running, then returns 0
//   stack-marker  the text of kStackMarker (crash_probe.h) on the stacks of the main thread and of a
//                 waiting worker, then a null write on the main thread
//   many-threads-null-write  48 waiting workers, then a null write (a longer dump)
// It prints "ready <reporter pid> <ns the start took>" once the reporter runs and "fault <realtime ns>" just before
// faulting. Both copies write their reports to the data directory's pending folder.
#include "crash_probe.h"
#include "config.h"
#include "crashes/crashes.h"
#include "crashes/reporter.h"
#include "init_logging.h"
#include "util/thread.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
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

// The marker is stored masked, so its text exists nowhere in the program's image, only where
// it is unmasked: on the stacks.
constexpr std::size_t kMarkerSize = sizeof(corvane::testing::kStackMarker) - 1;
constexpr unsigned char kMask = 0x5a;
constexpr auto kMaskedMarker = [] {
    std::array<unsigned char, kMarkerSize> masked{};
    for (std::size_t i = 0; i < kMarkerSize; ++i) {
        masked[i] = static_cast<unsigned char>(corvane::testing::kStackMarker[i]) ^ kMask;
    }
    return masked;
}();

void unmask_marker(char* out) {
    volatile unsigned char mask = kMask;
    for (std::size_t i = 0; i < kMarkerSize; ++i) out[i] = static_cast<char>(kMaskedMarker[i] ^ mask);
    out[kMarkerSize] = '\0';
    asm volatile("" : : "r"(out) : "memory");  // the text must really be written
}

std::atomic<int> g_waiting{0};

// A worker that keeps `marker` (when given) on its stack and waits for the end of the process.
void wait_forever(bool marker) {
    char text[kMarkerSize + 1] = {};
    if (marker) unmask_marker(text);
    g_waiting.fetch_add(1);
    for (;;) {
        ::pause();
        asm volatile("" : : "r"(text) : "memory");
    }
}

void start_waiting_workers(int count, bool marker) {
    for (int i = 0; i < count; ++i) std::thread([marker] { wait_forever(marker); }).detach();
    while (g_waiting.load() < count) std::this_thread::yield();
}

__attribute__((noinline)) void crash_with_marker_on_stack() {
    char text[kMarkerSize + 1];
    unmask_marker(text);
    crash_by_null_write();
    asm volatile("" : : "r"(text) : "memory");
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
        // However busy the machine: the test reads the warning the app logs when it notices.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while ((*reporter)->alive() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        crash_by_null_write();
    }
    if (mode == "stack-marker") {
        start_waiting_workers(1, true);
        crash_with_marker_on_stack();
    }
    if (mode == "many-threads-null-write") {
        start_waiting_workers(48, false);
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
