/*
 * Tests the clock abstraction. ManualClock moves only through advance and sleep_for, both of which
 * shift steady and wall time together; it records each sleep, and set_system moves wall time
 * alone. system_clock() returns one shared instance that follows the real clocks.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

namespace corvane::util {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, MovesOnlyWhenTold) {
    ManualClock clock;
    const auto steady = clock.now();
    const auto wall = clock.system_now();
    EXPECT_EQ(clock.now(), steady);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - steady, 1500ms);
    EXPECT_EQ(clock.system_now() - wall, 1500ms);
}

TEST(ManualClockTest, SleepAdvancesAndIsRecorded) {
    ManualClock clock;
    Clock& as_clock = clock;
    const auto start = clock.now();
    as_clock.sleep_for(100ms);
    as_clock.sleep_for(50ms);
    EXPECT_EQ(clock.now() - start, 150ms);
    // Sleeps are recorded in the order they were asked for.
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{100ms, 50ms}));
}

TEST(ManualClockTest, WallClockCanBeSetWithoutMovingSteadyTime) {
    ManualClock clock;
    const auto steady = clock.now();
    // Any fixed wall time serves here.
    const std::chrono::system_clock::time_point when{std::chrono::seconds(1'797'477'665)};
    clock.set_system(when);
    EXPECT_EQ(clock.system_now(), when);
    EXPECT_EQ(clock.now(), steady);
}

TEST(SystemClockTest, FollowsTheRealClocks) {
    Clock& clock = system_clock();
    EXPECT_EQ(&clock, &system_clock());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_GE(clock.now(), before);
    // Five seconds of slack covers the gap between the two reads.
    EXPECT_LE(std::chrono::abs(clock.system_now() - std::chrono::system_clock::now()), 5s);
}

}  // namespace
}  // namespace corvane::util
