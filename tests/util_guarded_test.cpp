/*
 * Tests Guarded, whose lock() returns a result holding either a movable Guard or a "poisoned"
 * error, and whose lock_ignoring_poison() reaches the value either way. Writes made through a
 * guard stay in the value after it is released. An exception that escapes while a guard is held
 * poisons the wrapper for every later lock(). A guard taken and released inside a destructor
 * during unwinding does not poison it. Moving a Guard carries the lock to the new owner, and
 * concurrent lockers are kept apart.
 */
#include "util/guarded.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::util {
namespace {

TEST(GuardedTest, ChangesThroughAGuardPersist) {
    Guarded<std::vector<int>> values(std::vector<int>{1});
    {
        auto guard = values.lock();
        ASSERT_TRUE(guard.ok());
        (*guard)->push_back(2);
    }
    auto guard = values.lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(**guard, (std::vector<int>{1, 2}));
    EXPECT_FALSE(values.is_poisoned());
}

// Destroying the guard during this throw is what poisons the lock, and the write of 5 made just
// before it is kept.
TEST(GuardedTest, ExceptionUnwindingThroughAGuardPoisonsTheLock) {
    Guarded<int> value(0);
    try {
        auto guard = value.lock();
        **guard = 5;
        throw ProgrammingError("broken");
    } catch (const ProgrammingError&) {}
    EXPECT_TRUE(value.is_poisoned());
    // Poison stays set: lock() fails now, and it still fails after the lock_ignoring_poison access
    // below.
    auto again = value.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().outer(), "poisoned");
    // Whoever can go on still reaches the value (and the lock was released).
    EXPECT_EQ(*value.lock_ignoring_poison(), 5);
    EXPECT_FALSE(value.lock().ok());
}

// A guard taken and released inside a destructor that runs during unwinding saw no exception
// start while it was held: it must not poison.
struct LocksInDestructor {
    Guarded<int>* target;
    ~LocksInDestructor() {
        auto guard = target->lock();
        if (guard.ok()) ++**guard;
    }
};

// The destructor runs while the runtime_error is in flight and adds one, so 1 shows that its guard
// both succeeded and left no poison.
TEST(GuardedTest, LockTakenDuringUnwindingAndReleasedNormallyDoesNotPoison) {
    Guarded<int> value(0);
    try {
        LocksInDestructor cleanup{&value};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(value.is_poisoned());
    auto guard = value.lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(**guard, 1);
}

TEST(GuardedTest, MovedGuardKeepsTheLockUntilItsLastOwnerEnds) {
    Guarded<int> value(0);
    auto locked = value.lock();
    ASSERT_TRUE(locked.ok());
    // Moving the Guard out of the result moves the lock with it, so the result object no longer
    // holds anything.
    Guarded<int>::Guard held = std::move(locked).value();
    *held = 3;
    // Whenever this thread runs, it cannot lock before last is destroyed, so it always sees 3 and
    // leaves 4.
    std::thread other([&] {
        auto guard = value.lock();  // blocks until the last owner below ends
        if (guard.ok()) **guard += 1;
    });
    {
        Guarded<int>::Guard last = std::move(held);
        EXPECT_EQ(*last, 3);
    }
    other.join();
    EXPECT_EQ(*value.lock_ignoring_poison(), 4);
    EXPECT_FALSE(value.is_poisoned());
}

// Four threads making 20000 increments each must total exactly 80000; any lost update from
// unguarded access would show as a smaller count.
TEST(GuardedTest, ExcludesConcurrentWriters) {
    Guarded<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                auto guard = counter.lock();
                if (guard.ok()) ++**guard;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.lock_ignoring_poison(), 80000);
}

}  // namespace
}  // namespace corvane::util
