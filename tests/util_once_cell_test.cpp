/*
 * Tests OnceCell, a cell that can be filled once: get() returns null until a value is stored,
 * set() returns whether its value was the one kept, and get_or_init() stores a value it builds.
 * Racing threads check that exactly one set wins, and that get_or_init runs its builder once and
 * returns the same value to every caller.
 */
#include "util/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace corvane::util {
namespace {

TEST(OnceCellTest, SecondSetIsIgnored) {
    OnceCell<std::string> cell;
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_TRUE(cell.set("first"));
    EXPECT_FALSE(cell.set("second"));
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), "first");
    // get() on a const reference also sees the stored value.
    const auto& view = cell;
    EXPECT_EQ(*view.get(), "first");
}

TEST(OnceCellTest, ExactlyOneOfRacingSetsWins) {
    for (int round = 0; round < 50; ++round) {
        OnceCell<int> cell;
        constexpr int kThreads = 8;
        // The barrier releases all eight threads together so their set calls contend, and fifty
        // rounds give the race many chances to show.
        std::barrier start(kThreads);
        std::atomic<int> winners{0};
        std::atomic<int> winner{-1};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                if (cell.set(t)) {
                    ++winners;
                    winner = t;
                }
                const int* seen = cell.get();
                // Winner or loser, once set has returned a value must be visible to every thread.
                ASSERT_NE(seen, nullptr);  // set has returned somewhere: a value is visible
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(*cell.get(), winner.load());
    }
}

TEST(OnceCellTest, GetOrInitBuildsOnceUnderRace) {
    OnceCell<int> cell;
    std::atomic<int> builds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each caller must get 10, which is only possible if the builder ran once; the later
        // set(99) is then refused.
        threads.emplace_back([&] { EXPECT_EQ(cell.get_or_init([&] { return ++builds * 10; }), 10); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(builds.load(), 1);
    EXPECT_FALSE(cell.set(99));
}

}  // namespace
}  // namespace corvane::util
