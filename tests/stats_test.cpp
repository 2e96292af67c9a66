/*
 * Tests Stats, which records dictation events and summarizes them. word_count splits text into
 * words, summary() totals words and time, and record() dates each event with the local date of an
 * injected clock. save() writes compact JSON and load() reads it strictly: on any invalid content
 * it returns an empty history and leaves the file's bytes in a ".bad" copy. LocalTimeZone pins TZ
 * so that local dates are predictable.
 */
#include "stats.h"

#include "fakes/scratch_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using corvane::stats::DictationEvent;
using corvane::stats::Stats;
using corvane::stats::StatsSummary;
using corvane::testing::ScratchDir;
namespace stats = corvane::stats;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every event from this helper shares one date. Only the word count and seconds usually vary, and
// language and engine have defaults.
DictationEvent event(std::uint32_t words, double secs, std::string language = "en", std::string engine = "whisper") {
    return DictationEvent{"2026-03-01", words, secs, std::move(language), std::move(engine)};
}

// Runs the test body in a fixed time zone so that local dates are predictable.
class LocalTimeZone {
public:
    explicit LocalTimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        // The previous TZ is kept, or its absence, so the destructor can restore exactly what was
        // there. tzset makes the C library reread TZ each time.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalTimeZone() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hours, int minutes) {
    using namespace std::chrono;
    // Builds a UTC time point from calendar fields plus hours and minutes.
    return sys_days{year{y} / month{m} / day{d}} + hours * 1h + minutes * 1min;
}

TEST(WordCount, CountsPiecesWithALetterOrNumber) {
    struct Case {
        std::string_view text;
        std::uint32_t words;
    };
    // The cases show that any Unicode whitespace separates words. A piece counts only if it holds
    // a letter or number, so "½" and "Ⅻ" count and a lone emoji or punctuation run does not. An
    // inner apostrophe or hyphen keeps one word.
    const Case cases[] = {
        {"hello, world - 42 ...", 3},
        {"", 0},
        {" \t\n\r\v\f ", 0},
        {"one", 1},
        {"  leading and trailing  ", 3},
        {"tabs\tand\nnew\vlines\fhere\rtoo", 6},
        {"non\u00a0breaking\u2003em\u3000ideographic", 4},
        {"!!! ??? --- @#$", 0},
        {"x2 ½ Ⅻ", 3},
        {"日本語 テキスト", 2},
        {"naïve café", 2},
        {"emoji 🎉 ok", 2},
        {"don't re-enter", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(stats::word_count(c.text), c.words) << c.text;
}

TEST(Summary, TotalsAndRates) {
    struct Case {
        const char* name;
        std::vector<DictationEvent> events;
        StatsSummary expected;
    };
    // The fields are total words, dictations, words per minute of audio and minutes saved, then
    // words by language and by engine. The figures fit typing at 40 words a minute less the audio
    // time, floored at zero. For example, 150 words take 3.75 min to type, minus 1 min of audio,
    // which gives 2.75. With no audio the rate is 0.
    const Case cases[] = {
        {"empty", {}, {0, 0, 0.0, 0.0, {}, {}}},
        {"two events of 30 s",
         {event(100, 30), event(50, 30, "de", "parakeet_en")},
         {150, 2, 150.0, 2.75, {{"en", 100}, {"de", 50}}, {{"whisper", 100}, {"parakeet_en", 50}}}},
        {"speaking slower than typing saves nothing",
         {event(40, 120)},
         {40, 1, 20.0, 0.0, {{"en", 40}}, {{"whisper", 40}}}},
        {"no audio time", {event(80, 0), event(20, 0)}, {100, 2, 0.0, 2.5, {{"en", 100}}, {{"whisper", 100}}}},
        {"a dictation of no words still counts", {event(0, 3)}, {0, 1, 0.0, 0.0, {{"en", 0}}, {{"whisper", 0}}}},
    };
    for (const auto& c : cases) {
        Stats s{c.events};
        EXPECT_EQ(s.summary(), c.expected) << c.name;
    }
}

TEST(Summary, JsonFormInKeyOrder) {
    Stats s{{event(100, 30), event(50, 30, "de")}};
    // The per-language map is written with its keys sorted, so "de" comes before "en", and the
    // whole-number rate is written as 150.0.
    EXPECT_EQ(corvane::util::to_compact(s.summary().to_json()),
              R"({"total_words":150,"total_dictations":2,"avg_wpm":150.0,"minutes_saved":2.75,)"
              R"("words_by_language":{"de":50,"en":100},"words_by_engine":{"whisper":150}})");
}

TEST(Record, DatesTheEventWithTheClocksLocalDate) {
    LocalTimeZone zone("UTC");
    corvane::util::ManualClock clock;
    // The clock starts at 23:59 UTC, so advancing two minutes dates the second event 2026-03-02.
    clock.set_system(utc(2026, 3, 1, 23, 59));
    Stats s;
    s.record(12, "en", "whisper", 4.5, clock);
    clock.advance(2min);  // past midnight
    s.record(3, "de", "parakeet_en", 1.0, clock);
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0], (DictationEvent{"2026-03-01", 12, 4.5, "en", "whisper"}));
    EXPECT_EQ(s.events[1], (DictationEvent{"2026-03-02", 3, 1.0, "de", "parakeet_en"}));
}

TEST(Record, UsesTheLocalTimeZone) {
    LocalTimeZone zone("JST-9");
    // JST-9 is UTC+9, so 20:00 UTC is 05:00 the next day. PST8 is UTC-8, so 05:00 UTC is 21:00 the
    // day before. The zones' destructors run in reverse order, which restores the original TZ.
    EXPECT_EQ(stats::local_date(utc(2026, 3, 1, 20, 0)), "2026-03-02");
    LocalTimeZone west("PST8");
    EXPECT_EQ(stats::local_date(utc(2026, 3, 1, 5, 0)), "2026-02-28");
}

TEST(SaveLoad, CompactFormRoundTrips) {
    ScratchDir dir;
    Stats s{{DictationEvent{"2026-03-01", 7, 30.0, "en", "whisper"},
             DictationEvent{"2026-03-02", 4294967295u, 0.1, "zh", "parakeet_en"},
             DictationEvent{"2026-03-03", 0, 1e-7, "a\"b\\c\n", "whisper"}}};
    // The "new" directory does not exist yet, so save must create it. The cases include the
    // largest uint32 word count, a tiny duration written as 1e-7, and a language with characters
    // that need escaping.
    const auto file = dir / "new" / "stats.json";
    ASSERT_TRUE(s.save(file));
    EXPECT_EQ(ScratchDir::read(file),
              R"({"events":[{"date":"2026-03-01","words":7,"duration_secs":30.0,"language":"en","engine":"whisper"},)"
              R"({"date":"2026-03-02","words":4294967295,"duration_secs":0.1,"language":"zh","engine":"parakeet_en"},)"
              R"({"date":"2026-03-03","words":0,"duration_secs":1e-7,"language":"a\"b\\c\n","engine":"whisper"}]})");
    EXPECT_EQ(Stats::load(file), s);

    ASSERT_TRUE(Stats{}.save(file));
    EXPECT_EQ(ScratchDir::read(file), R"({"events":[]})");
    EXPECT_EQ(Stats::load(file), Stats{});
}

TEST(SaveLoad, SaveFailureIsReported) {
    ScratchDir dir;
    // A regular file stands where a directory is needed, so save cannot create the path and
    // returns false.
    dir.write("blocker", "x");
    EXPECT_FALSE(Stats{}.save(dir / "blocker" / "stats.json"));
}

TEST(SaveLoad, LenientReading) {
    // Surrounding whitespace, unknown or repeated extra keys, any key order and an integer
    // duration are all accepted, and no ".bad" copy is made.
    const std::pair<std::string_view, Stats> cases[] = {
        {R"({"events":[]})", Stats{}},
        {"\n {\"events\" : [ ] , \"version\": 2, \"version\": 3}\r\n\t", Stats{}},
        {R"({"events":[{"engine":"whisper","extra":{"a":1,"a":2},"language":"en","duration_secs":3,"words":5,"date":"d"}]})",
         Stats{{DictationEvent{"d", 5, 3.0, "en", "whisper"}}}},
    };
    for (const auto& [input, expected] : cases) {
        ScratchDir dir;
        EXPECT_EQ(Stats::load(dir.write("stats.json", input)), expected) << input;
        EXPECT_FALSE(fs::exists(dir / "stats.json.bad")) << input;
    }
}

TEST(SaveLoad, AnyInvalidEventEmptiesTheHistoryAndKeepsACopy) {
    const std::string good =
        R"({"date":"2026-03-01","words":5,"duration_secs":2.5,"language":"en","engine":"whisper"})";
    // Each input breaks one rule: a missing field, a negative, overflowing or fractional word
    // count, a string duration, a null date, a repeated known key, a non-object event, a repeated
    // "events", the wrong type or root, trailing data, truncation, an invalid UTF-8 byte, an empty
    // file, or an embedded NUL.
    const std::string cases[] = {
        R"({"events":[)" + good + R"(,{"date":"2026-03-01","words":5,"duration_secs":2.5,"language":"en"}]})",
        R"({"events":[)" + good + R"(,{"date":"d","words":-1,"duration_secs":2.5,"language":"en","engine":"w"}]})",
        R"({"events":[)" + good +
            R"(,{"date":"d","words":4294967296,"duration_secs":2.5,"language":"en","engine":"w"}]})",
        R"({"events":[)" + good + R"(,{"date":"d","words":5.0,"duration_secs":2.5,"language":"en","engine":"w"}]})",
        R"({"events":[)" + good + R"(,{"date":"d","words":5,"duration_secs":"2.5","language":"en","engine":"w"}]})",
        R"({"events":[)" + good + R"(,{"date":null,"words":5,"duration_secs":2.5,"language":"en","engine":"w"}]})",
        R"({"events":[)" + good +
            R"(,{"date":"d","date":"e","words":5,"duration_secs":2.5,"language":"en","engine":"w"}]})",
        R"({"events":[)" + good + R"(,7]})",
        R"({"events":[)" + good + R"(],"events":[]})",
        R"({"events":{}})",
        R"({"history":[]})",
        R"([[]])",
        R"({"events":[]} [])",
        R"({"events":[)",
        "{\"events\":[{\"date\":\"\xff\",\"words\":5,\"duration_secs\":2.5,\"language\":\"en\",\"engine\":\"w\"}]}",
        "",
        // A NUL after the first event must not drop the rest of the history silently.
        R"({"events":[)" + good + "]}" + std::string(1, '\0') + good,
    };
    for (const auto& input : cases) {
        ScratchDir dir;
        const auto file = dir.write("stats.json", input);
        EXPECT_EQ(Stats::load(file), Stats{}) << input;
        // The ".bad" copy must hold the exact bytes of the rejected file.
        EXPECT_EQ(ScratchDir::read(dir / "stats.json.bad"), input) << input;
    }
    ScratchDir dir;
    // A missing file is simply an empty history, with no ".bad" copy.
    EXPECT_EQ(Stats::load(dir / "missing.json"), Stats{});
    EXPECT_FALSE(fs::exists(dir / "missing.json.bad"));
}

}  // namespace
