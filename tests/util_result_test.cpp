/*
 * Checks Error chaining, where context() wraps an error as the cause of a new outer message, and
 * Result<T> or Result<void> holding either a value or an Error. It also checks that reading the
 * wrong side throws ProgrammingError with its message and a backtrace, and that TRY returns a
 * failed Result's error from the enclosing function at once. Local helpers build a three-step
 * chain, so that counting the steps shows exactly where TRY stopped.
 */
#include "util/result.h"

#include "util/thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

    // A default-constructed Result<void> is a success.
    Result<void> done;
    Result<void> failed = Error("broken");
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(failed.error().chain(), "broken");
}

TEST(Result, MovesValueOut) {
    Result<std::string> r = std::string(100, 'x');
    // value() on an rvalue Result lets the string be moved out.
    std::string taken = std::move(r).value();
    EXPECT_EQ(taken.size(), 100u);
}

TEST(Result, ReadingTheWrongSideIsAProgrammingErrorWithABacktrace) {
    Result<int> failed = Error("outer", Error("cause"));
    try {
        (void)failed.value();
        FAIL() << "value() of an error did not throw";
    } catch (const corvane::util::ProgrammingError& e) {
        // The message includes the whole error chain after a fixed prefix.
        EXPECT_STREQ(e.what(), "value() of a failed Result: outer: cause");
        EXPECT_FALSE(e.backtrace().empty());
    }
    Result<int> fine = 3;
    EXPECT_THROW((void)fine.error(), corvane::util::ProgrammingError);
    Result<void> done;
    EXPECT_THROW((void)done.error(), corvane::util::ProgrammingError);
    // operator* on a failed Result throws just as value() does.
    EXPECT_THROW((void)*failed, corvane::util::ProgrammingError);
    EXPECT_EQ(failed.value_or(9), 9);
}

namespace {

Result<int> parse_digit(char c) {
    // Any character outside '0'..'9' fails, with the character appended to the message.
    if (c < '0' || c > '9') return Error(std::string("not a digit: ") + c);
    return c - '0';
}

Result<void> check_even(int n) {
    if (n % 2 != 0) return Error("odd");
    return corvane::util::ok();
}

// Two digits as a number, when the number is even; each step's error passes through unchanged.
Result<int> even_number(const char* text, int* steps) {
    // When TRY fails it returns at once, so *steps shows how many steps finished before the
    // failure.
    const int tens = TRY(parse_digit(text[0]));
    ++*steps;
    const int units = TRY(parse_digit(text[1]));
    ++*steps;
    // TRY on a Result<void> is used as a plain statement, with no value to bind.
    TRY(check_even(units));
    ++*steps;
    return tens * 10 + units;
}

Result<std::unique_ptr<int>> boxed(int n) { return std::make_unique<int>(n); }

Result<int> unbox() {
    std::unique_ptr<int> box = TRY(boxed(5));  // move-only values are moved out
    return *box;
}

}  // namespace

TEST(Result, TryYieldsTheValueOrReturnsTheError) {
    struct Case {
        const char* text;
        int steps;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {"42", 3, nullptr}, {"x2", 0, "not a digit: x"}, {"4y", 1, "not a digit: y"}, {"43", 2, "odd"}};
    for (const Case& c : cases) {
        int steps = 0;
        Result<int> r = even_number(c.text, &steps);
        EXPECT_EQ(steps, c.steps) << c.text;
        if (c.error == nullptr) {
            EXPECT_EQ(r.value(), 42);
        } else {
            // A Result converts to bool as ok().
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().chain(), c.error);
        }
    }
    EXPECT_EQ(unbox().value(), 5);
}
