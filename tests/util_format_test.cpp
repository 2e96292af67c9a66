/*
 * Tests the text formatters. format_duration gives two decimals in the largest fitting unit, and
 * format_duration_compact uses the largest whole unit without trailing zeros. debug_quoted gives a
 * double-quoted, escaped form, and fixed1 gives one decimal.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace corvane::util {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(FormatDurationTest, PicksTheLargestUnitAndRoundsTheSecondDecimal) {
    struct Case {
        long long nanos;
        const char* expected;
    };
    // The unit is chosen from the unrounded value, so 999'999 ns stays in µs as 999.999 and rounds
    // to 1000.00µs. Halves round up: 1'235 ns is 1.235µs, giving 1.24. 380'424'999 ns is
    // 380.424999ms, giving 380.42.
    const Case cases[] = {
        {0, "0.00ns"},
        {5, "5.00ns"},
        {999, "999.00ns"},
        {1'000, "1.00\u00b5s"},
        {1'234, "1.23\u00b5s"},
        {1'235, "1.24\u00b5s"},       // a dropped 5 rounds up
        {999'999, "1000.00\u00b5s"},  // rounding never switches the unit
        {1'000'000, "1.00ms"},
        {380'420'000, "380.42ms"},
        {380'424'999, "380.42ms"},
        {380'425'000, "380.43ms"},
        {999'995'000, "1000.00ms"},
        {1'000'000'000, "1.00s"},
        {1'250'000'000, "1.25s"},
        {1'004'999'999, "1.00s"},
        {1'005'000'000, "1.01s"},
        {59'999'999'999, "60.00s"},
        {3'600'000'000'000, "3600.00s"},
        {-1'500'000, "-1.50ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_duration(nanoseconds(c.nanos)), c.expected) << c.nanos << " ns";
    }
    // nanoseconds::max() is 9223372036854775807 ns, that is 9223372036.854775807 s, and the third
    // decimal 4 rounds down to .85. min() is one nanosecond further out and gives the same digits
    // with a minus sign.
    EXPECT_EQ(format_duration(nanoseconds::max()), "9223372036.85s");
    EXPECT_EQ(format_duration(nanoseconds::min()), "-9223372036.85s");
}

TEST(CompactDuration, WritesTheLargestWholeUnit) {
    const struct {
        std::chrono::nanoseconds duration;
        const char* text;
    } cases[] = {{6s, "6s"},       {20s, "20s"},   {1500ms, "1.5s"},  {1001ms, "1.001s"},
                 {250ms, "250ms"}, {20ms, "20ms"}, {1500us, "1.5ms"}, {1us, "1\u00b5s"},
                 {999ns, "999ns"}, {0ns, "0ns"},   {-2s, "-2s"},      {90s, "90s"}};
    // 1001ms keeps all its digits as 1.001s, 90s stays in seconds, and zero is written 0ns.
    for (const auto& c : cases) EXPECT_EQ(format_duration_compact(c.duration), c.text);
}

TEST(DebugQuotedTest, EscapesWhatWouldBreakTheQuotedForm) {
    struct Case {
        std::string input;
        const char* expected;
    };
    const Case cases[] = {
        {"plain text", R"("plain text")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb\r\tc", R"("a\nb\r\tc")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},  // C1 control, NEXT LINE
        {"it's caf\xc3\xa9 \xe0\xa4\xa8\xe0\xa4\xbe", "\"it's caf\xc3\xa9 \xe0\xa4\xa8\xe0\xa4\xbe\""},
        {"\xf0\x9f\x8e\xa4", "\"\xf0\x9f\x8e\xa4\""},  // 4-byte emoji kept
        {"bad\xff", R"("bad\xff")"},
        {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debug_quoted(c.input), c.expected);
    }
}

TEST(Fixed1Test, OneDecimalRoundedToNearestTiesToEven) {
    struct Case {
        double value;
        const char* expected;
    };
    // 0.25, 0.75 and -1.25 are exact halves and go to the even digit: 0.2, 0.8 and -1.2. 99.95
    // rounds up into a new digit, giving 100.0.
    const Case cases[] = {
        {2.0, "2.0"},    {0.25, "0.2"},       {0.75, "0.8"},    {0.35, "0.3"},  // 0.35 is stored as 0.34999...
        {-1.25, "-1.2"}, {1234.56, "1234.6"}, {99.95, "100.0"}, {0.04, "0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixed1(c.value), c.expected) << c.value;
    }
    EXPECT_EQ(fixed1(std::nan("")), "NaN");
    EXPECT_EQ(fixed1(std::numeric_limits<double>::infinity()), "inf");
}

}  // namespace
}  // namespace corvane::util
