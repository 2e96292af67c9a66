/*
 * Implements the real clock by forwarding to std::chrono's steady and system clocks and
 * std::this_thread, and a ManualClock whose two times move only through sleep_for, advance and
 * set_system. Every ManualClock member takes the one mutex, so threads under test may read and
 * move the time concurrently.
 */
#include "util/clock.h"

#include <thread>

namespace corvane::util {

namespace {
constexpr std::chrono::seconds kManualEpoch{1'767'225'600};  // 2026-01-01T00:00:00Z
constexpr std::chrono::hours kManualSteadyStart{1000};
}  // namespace

std::chrono::steady_clock::time_point Clock::now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point Clock::system_now() const { return std::chrono::system_clock::now(); }

void Clock::sleep_for(Duration duration) { std::this_thread::sleep_for(duration); }

Clock& system_clock() {
    static auto* clock = new Clock();  // never destroyed: detached threads may still use it
    return *clock;
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::steady_clock::time_point(kManualSteadyStart),
                  std::chrono::system_clock::time_point(kManualEpoch)) {}

ManualClock::ManualClock(std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point system_now)
    : now_(now), system_now_(system_now) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
    std::lock_guard lock(mutex_);
    return system_now_;
}

void ManualClock::sleep_for(Duration duration) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    // A zero or negative sleep is recorded but leaves both times alone, whereas advance moves them
    // by any signed amount.
    if (duration > Duration::zero()) {
        now_ += duration;
        // duration_cast truncates toward zero if the system clock's ticks are coarser than the
        // steady clock's.
        system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    }
}

void ManualClock::advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

void ManualClock::set_system(std::chrono::system_clock::time_point system_now) {
    std::lock_guard lock(mutex_);
    // Only the wall-clock time jumps; now_ stays, so steady deadlines are unaffected.
    system_now_ = system_now;
}

std::vector<ManualClock::Duration> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace corvane::util
