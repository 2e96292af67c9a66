#include "util/result.h"

#include <gtest/gtest.h>

using corvane::util::Error;
using corvane::util::Result;

TEST(Error, ChainJoinsCausesOuterFirst) {
    Error root("permission denied");
    Error mid = root.context("cannot open file");
    Error top = mid.context("load failed");
    EXPECT_EQ(top.outer(), "load failed");
    EXPECT_EQ(top.chain(), "load failed: cannot open file: permission denied");
    EXPECT_EQ(root.chain(), "permission denied");
    ASSERT_NE(top.cause(), nullptr);
    EXPECT_EQ(top.cause()->outer(), "cannot open file");
}

TEST(Result, HoldsValueOrError) {
    Result<int> good = 7;
    Result<int> bad = Error("nope");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().outer(), "nope");
    EXPECT_EQ(bad.value_or(3), 3);

    Result<void> done;
    Result<void> failed = Error("broken");
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(failed.error().chain(), "broken");
}

TEST(Result, MovesValueOut) {
    Result<std::string> r = std::string(100, 'x');
    std::string taken = std::move(r).value();
    EXPECT_EQ(taken.size(), 100u);
}
