#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace corvane::util {

// The source of time for code whose behaviour depends on it (timeouts, throttles, delays).
// The base class is the real clock; tests substitute a ManualClock.
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const;
    virtual std::chrono::system_clock::time_point system_now() const;
    virtual void sleep_for(Duration duration);
};

// The real clock, shared by the whole process.
Clock& system_clock();

// A clock that moves only when told to. `sleep_for` returns at once after advancing the time
// by the requested amount, so code that sleeps runs instantly under test.
class ManualClock : public Clock {
public:
    // Starts at an arbitrary steady time and at 2026-01-01T00:00:00Z.
    ManualClock();
    ManualClock(std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point system_now);

    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point system_now() const override;
    void sleep_for(Duration duration) override;

    // Moves both the steady and the wall-clock time forward.
    void advance(Duration duration);
    void set_system(std::chrono::system_clock::time_point system_now);
    // Every duration passed to `sleep_for`, in order.
    std::vector<Duration> sleeps() const;

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_;
    std::chrono::system_clock::time_point system_now_;
    std::vector<Duration> sleeps_;
};

}  // namespace corvane::util
