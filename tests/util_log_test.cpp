/*
 * Tests the logging layer: format_line lays out one record, parse_style reads a colour setting,
 * and Filter::parse turns directive text into per-target level rules. Tests through the
 * InstalledLoggerTest fixture call install() with a filter, style, sink and optional clock, and
 * then use the global debug/info/warn functions and enabled(). They check that a filtered-out
 * record is never formatted, that lines take the logger's clock and the given target, and that the
 * sink is never entered by two threads at once.
 */
#include "util/clock.h"
#include "util/log.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::log {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-17T03:21:05Z
const system_clock::time_point kWhen{seconds(1'797'477'665)};

TEST(FormatLineTest, LaysOutTimeLevelTargetAndMessage) {
    // Sub-second time is dropped, so 999 ms past still prints :05. The level is padded to five
    // characters, and Auto adds no colour here.
    EXPECT_EQ(format_line(kWhen + std::chrono::milliseconds(999), Level::Info, "corvane_lib", "message", Style::Auto),
              "[2026-12-17T03:21:05Z INFO  corvane_lib] message\n");
    struct Case {
        Level level;
        const char* name;
    };
    for (const Case& c : {Case{Level::Error, "ERROR"}, Case{Level::Warn, "WARN "}, Case{Level::Debug, "DEBUG"},
                          Case{Level::Trace, "TRACE"}}) {
        EXPECT_EQ(format_line(kWhen, c.level, "corvane_lib::pipeline", "x", Style::Never),
                  std::string("[2026-12-17T03:21:05Z ") + c.name + " corvane_lib::pipeline] x\n");
    }
}

TEST(FormatLineTest, IndentsContinuationLinesByFourSpaces) {
    // Each line after the first starts with four spaces, and only one newline ends the record.
    EXPECT_EQ(format_line(kWhen, Level::Warn, "corvane_lib", "one\ntwo\nthree", Style::Auto),
              "[2026-12-17T03:21:05Z WARN  corvane_lib] one\n    two\n    three\n");
}

TEST(FormatLineTest, AlwaysStyleColoursLevelAndBracketsOnly) {
    const std::string line = format_line(kWhen, Level::Error, "corvane_lib", "boom", Style::Always);
    // Only the brackets are dimmed and only the level name is red; the timestamp, target and
    // message stay plain.
    EXPECT_EQ(line, "\x1b[2m[\x1b[0m2026-12-17T03:21:05Z \x1b[31mERROR\x1b[0m corvane_lib\x1b[2m]\x1b[0m boom\n");
    EXPECT_EQ(parse_style("always"), Style::Always);
    EXPECT_EQ(parse_style("never"), Style::Never);
    // Style names match case-sensitively, and anything else, or no value at all, gives Auto.
    EXPECT_EQ(parse_style("Always"), Style::Auto);
    EXPECT_EQ(parse_style(std::nullopt), Style::Auto);
}

struct FilterCase {
    const char* directives;
    Level level;
    const char* target;
    bool expected;
};

TEST(FilterTest, LongestWholeSegmentModulePrefixWins) {
    const char* directives = "warn,corvane_lib::pipeline=debug,corvane_lib::pipeline::vad=error";
    // The longest directive path that matches whole "::" segments of the target decides. So
    // "pipelines" misses the "pipeline" rule and falls back to the bare warn default.
    const FilterCase cases[] = {
        {directives, Level::Debug, "corvane_lib::pipeline", true},
        {directives, Level::Trace, "corvane_lib::pipeline", false},
        {directives, Level::Debug, "corvane_lib::pipeline::watcher", true},
        {directives, Level::Warn, "corvane_lib::pipeline::vad", false},
        {directives, Level::Error, "corvane_lib::pipeline::vad", true},
        {directives, Level::Debug, "corvane_lib::pipelines", false},  // not a whole segment
        {directives, Level::Warn, "corvane_lib::pipelines", true},
        {directives, Level::Info, "corvane_lib", false},
        {directives, Level::Warn, "corvane_lib", true},
        // Order of directives does not matter, only the length of the path.
        {"corvane_lib::llm=off,corvane_lib=trace", Level::Error, "corvane_lib::llm::local", false},
        {"corvane_lib::llm=off,corvane_lib=trace", Level::Trace, "corvane_lib::overlay", true},
        // Only module directives: other targets are off.
        {"corvane_lib::pipeline=info", Level::Error, "corvane_lib", false},
        {"corvane_lib::pipeline=info", Level::Info, "corvane_lib::pipeline", true},
        // A bare module path allows every level for it.
        {"error,corvane_lib::hotkey", Level::Trace, "corvane_lib::hotkey", true},
        // A later directive for the same path wins; level names ignore case; spaces are trimmed.
        {"info,debug", Level::Debug, "corvane_lib", true},
        {"corvane_lib=error, corvane_lib = TRACE", Level::Trace, "corvane_lib", true},
        {" WARN ", Level::Warn, "corvane_lib", true},
        {" WARN ", Level::Info, "corvane_lib", false},
        {"off", Level::Error, "corvane_lib", false},
        // Nothing valid: errors still pass.
        {"", Level::Error, "corvane_lib", true},
        {"", Level::Warn, "corvane_lib", false},
        {"corvane_lib=loud", Level::Error, "corvane_lib", true},
    };
    // Filter::parse and enabled() are exercised directly, without installing a logger.
    for (const FilterCase& c : cases) {
        EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.expected)
            << "filter " << c.directives << ", level " << static_cast<int>(c.level) << ", target " << c.target;
    }
}

TEST(FilterTest, InvalidDirectivesAreReportedAndSkipped) {
    std::vector<std::string> rejected;
    // Rejected directives are returned as written, in input order, and the valid "info" still
    // applies.
    Filter filter = Filter::parse("info,corvane_lib=loud,=debug,a=b=c", &rejected);
    EXPECT_EQ(rejected, (std::vector<std::string>{"corvane_lib=loud", "=debug", "a=b=c"}));
    EXPECT_TRUE(filter.enabled(Level::Info, "corvane_lib"));
    EXPECT_FALSE(filter.enabled(Level::Debug, "corvane_lib"));
    // With only "info" valid, max_level equals Info's value.
    EXPECT_EQ(filter.max_level(), static_cast<int>(Level::Info));
}

class InstalledLoggerTest : public ::testing::Test {
protected:
    // The logger outlives the fixture: leave one behind that touches nothing of it.
    void TearDown() override {
        install(Filter::parse("off"), Style::Auto, [](std::string_view) {});
    }

    // The sink appends each line under mutex_, because log calls may come from any thread. Passing
    // clock_ makes the timestamps follow the ManualClock.
    void install_capturing(std::string_view directives) {
        install(
            Filter::parse(directives), Style::Auto,
            [this](std::string_view line) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
            },
            clock_);
    }
    // Returns a copy taken under the lock, so the caller never reads lines_ while a sink call is
    // writing it.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    util::ManualClock clock_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Counts how often it is formatted, which shows whether a log call formatted its arguments at all.
struct CountsFormatting {
    int* count;
};

}  // namespace
}  // namespace corvane::log

// The fmt::formatter specialisation is declared outside corvane::log, so the namespaces are closed
// and reopened around it. It reuses int formatting and prints the incremented count.
template <>
struct fmt::formatter<corvane::log::CountsFormatting> : fmt::formatter<int> {
    auto format(const corvane::log::CountsFormatting& value, fmt::format_context& ctx) const {
        return fmt::formatter<int>::format(++*value.count, ctx);
    }
};

namespace corvane::log {
namespace {

TEST_F(InstalledLoggerTest, RecordsBelowTheFilterAreNeverFormatted) {
    install_capturing("info");
    int formatted = 0;
    // Debug is below the "info" filter, so the argument is never formatted and the count stays 0.
    debug("corvane_lib", "{}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);
    info("corvane_lib", "{}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_FALSE(enabled(Level::Debug, "corvane_lib"));
    EXPECT_TRUE(enabled(Level::Info, "corvane_lib"));
}

TEST_F(InstalledLoggerTest, LinesUseTheLoggerClockAndTarget) {
    install_capturing("info");
    // With the clock set before logging, the line carries exactly kWhen.
    clock_.set_system(kWhen);
    warn("corvane_lib::overlay", "hide after {}", "700ms");
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"[2026-12-17T03:21:05Z WARN  corvane_lib::overlay] hide after 700ms\n"}));
}

TEST_F(InstalledLoggerTest, RecordsFromManyThreadsReachTheSinkOneAtATime) {
    std::atomic<bool> busy{false};
    std::atomic<bool> overlapped{false};
    std::atomic<int> records{0};
    // No clock is passed here. The sink flags any overlapping call or any line that arrives
    // without its indented second line.
    install(Filter::parse("info"), Style::Auto, [&](std::string_view line) {
        if (busy.exchange(true)) overlapped = true;
        if (!line.ends_with("\n    second line\n")) overlapped = true;
        std::this_thread::yield();
        ++records;
        busy = false;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) info("corvane_lib", "thread {} record {}\nsecond line", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    // Eight threads logging 500 records each must give 4000 sink calls.
    EXPECT_EQ(records.load(), 4000);
    EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace corvane::log
