/*
 * Tests hotword replacement and the correction tracker. word_bounded builds a case-insensitive
 * regex from escaped text, with word boundaries only where the phrase starts or ends with a word
 * character. apply_hotwords applies the entries in order, so a later entry sees the output of
 * earlier ones, and initial_prompt lists the replacements as a glossary. CorrectionTracker counts
 * correction pairs under the key "lower-cased trimmed from, byte 0x01, trimmed to". A pair becomes
 * a suggestion at three recordings unless it was dismissed. The tracker round-trips through a
 * compact JSON form, and load falls back to an empty tracker, keeping a copy of any bad file.
 */
#include "hotwords.h"
#include "fakes/scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using corvane::hotwords::apply_hotwords;
using corvane::hotwords::CorrectionTracker;
using corvane::hotwords::HotwordEntry;
using corvane::hotwords::initial_prompt;
using corvane::hotwords::word_bounded;
using Entries = std::vector<HotwordEntry>;

namespace {
// Two entries, one of them two words long, reused by the replacement and prompt tests.
const Entries DEFAULTS = {{"john", "Jon"}, {"post gress", "Postgres"}};
}

// \b is added only beside a word character. "c++" gets none at its end, ".net" none at its start,
// and "(a)" none at all. Underscore and é count as word characters. Punctuation, underscore and
// space are backslash-escaped, and empty input gives only the case-insensitive flag.
TEST(WordBounded, AddsBoundariesOnlyNextToWordCharacters) {
    EXPECT_EQ(word_bounded("john"), "(?i)\\bjohn\\b");
    EXPECT_EQ(word_bounded("post gress"), "(?i)\\bpost\\ gress\\b");
    EXPECT_EQ(word_bounded("c++"), "(?i)\\bc\\+\\+");
    EXPECT_EQ(word_bounded(".net"), "(?i)\\.net\\b");
    EXPECT_EQ(word_bounded("_x_"), "(?i)\\b\\_x\\_\\b");
    EXPECT_EQ(word_bounded("(a)"), "(?i)\\(a\\)");
    EXPECT_EQ(word_bounded("é"), "(?i)\\bé\\b");
    EXPECT_EQ(word_bounded(""), "(?i)");
}

struct HotwordCase {
    const char* name;
    Entries entries;
    const char* text;
    const char* expected;
};

class ApplyHotwords : public ::testing::TestWithParam<HotwordCase> {};

// Each row's text and entries go through apply_hotwords once. The row name labels any failure.
TEST_P(ApplyHotwords, ReplacesEveryOccurrence) {
    const auto& c = GetParam();
    EXPECT_EQ(apply_hotwords(c.text, c.entries), c.expected) << c.name;
}

// The from text is trimmed, but the to text is inserted as stored and literally, so "$1" and "\1"
// are not back-references. A blank from is skipped, and a blank to deletes the match while leaving
// the spaces around it. With a→b and then b→c, "a b" becomes "c c". "abc++" is not matched because
// no boundary comes before its "c". In "c:\bin", "\b" is ordinary text. A Hindi vowel sign counts
// as part of the word, so "नम" inside "नमस्ते" is not replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyHotwords,
    ::testing::Values(
        HotwordCase{"defaults", DEFAULTS, "john likes post gress", "Jon likes Postgres"},
        HotwordCase{"any letter case", DEFAULTS, "JOHN and Post Gress, john.", "Jon and Postgres, Jon."},
        HotwordCase{"whole words only", DEFAULTS, "johnny uses post gressql", "johnny uses post gressql"},
        HotwordCase{"from is trimmed", {{"  john\t", "Jon"}}, "hi john", "hi Jon"},
        HotwordCase{"to is kept as stored", {{"foo", " bar"}}, "a foo b", "a  bar b"},
        HotwordCase{
            "to is literal", {{"price", "$1 or $$ or ${1} or \\1"}}, "the price", "the $1 or $$ or ${1} or \\1"},
        HotwordCase{"blank from is skipped", {{"  ", "X"}, {"", "Y"}}, "a b", "a b"},
        HotwordCase{"blank to deletes", {{"um", ""}}, "say um now, um", "say  now, "},
        HotwordCase{"applied in sequence", {{"a", "b"}, {"b", "c"}}, "a b", "c c"},
        HotwordCase{
            "trailing plus signs", {{"c++", "C++"}}, "i code c++ daily, not abc++", "i code C++ daily, not abc++"},
        HotwordCase{"leading dot", {{".net", ".NET"}}, "use .net now", "use .NET now"},
        HotwordCase{"pattern characters are literal", {{"a.b", "X"}, {"(x)", "Y"}}, "a.b axb (x)", "X axb Y"},
        HotwordCase{"a backslash and b is not a boundary", {{"c:\\bin", "BIN"}}, "open c:\\bin now", "open BIN now"},
        HotwordCase{"Unicode case", {{"émile", "Emil"}}, "ÉMILE et Émile", "Emil et Emil"},
        HotwordCase{
            "Hindi phrase ending in a vowel sign", {{"नमस्ते", "Namaste"}}, "नमस्ते दोस्त नमस्तेजी", "Namaste दोस्त नमस्तेजी"},
        HotwordCase{"Hindi word with a mark is not split", {{"नम", "X"}}, "नमस्ते नम", "नमस्ते X"},
        HotwordCase{"no entries", {}, "as is", "as is"}),
    [](const auto& info) {
        // Same renaming as in the other tables: each non-alphanumeric byte becomes '_' so the name
        // is valid for gtest.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// The form is "Glossary: " followed by the to values joined by ", ", then a period. Entries whose
// to is only white space are left out, and if none remain the result is empty. In the last case
// the blank from still counts and " Z " keeps its spaces, which gives the double space.
TEST(InitialPrompt, ListsTheNonBlankReplacements) {
    EXPECT_EQ(initial_prompt(DEFAULTS), "Glossary: Jon, Postgres.");
    EXPECT_EQ(initial_prompt(Entries{}), "");
    EXPECT_EQ(initial_prompt(Entries{{"x", "  "}, {"y", ""}}), "");
    // Blank `from` still counts; `to` is used untrimmed.
    EXPECT_EQ(initial_prompt(Entries{{"", "X"}, {"y", "\t"}, {"z", " Z "}}), "Glossary: X,  Z .");
}

// --- Correction tracker ---

namespace {

// Looks up the raw stored key (from, byte 0x01, to). Gives nullopt when the pair was never
// counted.
std::optional<std::uint32_t> count_of(const CorrectionTracker& t, const std::string& from, const std::string& to) {
    const auto it = t.counts().find(from + '\x01' + to);
    if (it == t.counts().end()) return std::nullopt;
    return it->second;
}

// Records the same pair n times.
void record_n(CorrectionTracker& t, const std::string& from, const std::string& to, int n) {
    for (int i = 0; i < n; ++i) t.record(from, to);
}

}  // namespace

// The threshold is three: two recordings give no suggestion, and the third adds one.
TEST(CorrectionTracker, SuggestsFromTheThirdRecording) {
    CorrectionTracker t;
    record_n(t, "john", "Jon", 2);
    EXPECT_TRUE(t.suggestions().empty());
    t.record("john", "Jon");
    EXPECT_EQ(t.suggestions(), (Entries{{"john", "Jon"}}));
}

// from is lower-cased and trimmed, while to is only trimmed. "John", "JOHN" and "john " all land
// on one key with a count of 3.
TEST(CorrectionTracker, KeysOnLowerCasedTrimmedFromAndTrimmedTo) {
    CorrectionTracker t;
    t.record("John", "Jon");
    t.record("JOHN", "Jon");
    t.record("john ", " Jon\t");
    EXPECT_EQ(t.counts().size(), 1u);
    EXPECT_EQ(count_of(t, "john", "Jon"), 3u);
    EXPECT_EQ(t.suggestions(), (Entries{{"john", "Jon"}}));
}

// The check that drops a no-op correction compares the trimmed sides before from is lower-cased.
// "Jon"→"jon " differs in case, so it is counted under "jon"/"jon". "Jon"→" Jon" is equal after
// trimming, so it is ignored.
TEST(CorrectionTracker, ComparesBeforeLowerCasing) {
    CorrectionTracker t;
    t.record("Jon", "jon ");  // differs in case: counted under equal halves
    EXPECT_EQ(count_of(t, "jon", "jon"), 1u);
    t.record("Jon", " Jon");  // equal once trimmed: ignored
    EXPECT_EQ(count_of(t, "jon", "Jon"), std::nullopt);
    EXPECT_EQ(t.counts().size(), 1u);
}

// A side that is empty after trimming, including a lone no-break space, makes the whole recording
// ignored.
TEST(CorrectionTracker, IgnoresBlankSides) {
    CorrectionTracker t;
    t.record("", "x");
    t.record("x", "");
    t.record("  ", "x");
    t.record("x", "\u00a0");
    EXPECT_TRUE(t.counts().empty());
}

// dismiss normalises its sides the same way record does, so " Post Gress" matches. A dismissed
// pair stays out of suggestions while its count keeps growing to 5. Dismissals are appended to a
// list without any check, so a repeat adds a second entry, and an empty pair is stored as just the
// separator.
TEST(CorrectionTracker, DismissedStaysAwayWhileCountsGrow) {
    CorrectionTracker t;
    record_n(t, "post gress", "Postgres", 3);
    record_n(t, "john", "Jon", 3);
    t.dismiss(" Post Gress", "Postgres ");
    EXPECT_EQ(t.suggestions(), (Entries{{"john", "Jon"}}));
    record_n(t, "post gress", "Postgres", 2);
    EXPECT_EQ(count_of(t, "post gress", "Postgres"), 5u);
    EXPECT_EQ(t.suggestions(), (Entries{{"john", "Jon"}}));
    t.dismiss("post gress", "Postgres");  // dismissing twice keeps both entries
    t.dismiss("", "");                    // no check on dismissal
    EXPECT_EQ(t.dismissed(), (std::vector<std::string>{"post gress\x01Postgres", "post gress\x01Postgres", "\x01"}));
}

// Suggestions are ordered by a byte comparison of from: "a" comes before "ab", which comes before
// "b". "é" sorts last because its UTF-8 bytes are above 0x7F.
TEST(CorrectionTracker, SortsSuggestionsByFromBytes) {
    CorrectionTracker t;
    record_n(t, "b", "x", 3);
    record_n(t, "a", "y", 3);
    record_n(t, "ab", "z", 3);
    record_n(t, "é", "e", 3);  // bytes above ASCII sort last
    EXPECT_EQ(t.suggestions(), (Entries{{"a", "y"}, {"ab", "z"}, {"b", "x"}, {"é", "e"}}));
}

// Byte 0x01 is removed from both sides before the key is built, so user text cannot add an extra
// separator. A from made only of 0x01 becomes blank and is ignored. dismiss strips the byte as
// well.
TEST(CorrectionTracker, RemovesTheSeparatorFromUserText) {
    CorrectionTracker t;
    record_n(t, "jo\x01hn", "\x01Jon", 3);
    EXPECT_EQ(count_of(t, "john", "Jon"), 3u);
    t.record("\x01", "x");  // nothing left of `from`
    EXPECT_EQ(t.counts().size(), 1u);
    t.dismiss("john\x01", "Jon");
    EXPECT_TRUE(t.suggestions().empty());
}

// Counts are 32-bit and stop at the maximum instead of wrapping. Starting from 4294967294, three
// recordings leave 4294967295.
TEST(CorrectionTracker, CountsSaturate) {
    auto t = CorrectionTracker::from_json(R"({"counts":{"a\u0001b":4294967294}})");
    ASSERT_TRUE(t.ok()) << t.error().chain();
    record_n(*t, "a", "b", 3);
    EXPECT_EQ(count_of(*t, "a", "b"), 4294967295u);
}

TEST(CorrectionTracker, WritesTheCompactFileForm) {
    CorrectionTracker t;
    EXPECT_EQ(t.to_json(), R"({"counts":{},"dismissed":[]})");
    record_n(t, "john", "Jon", 3);
    EXPECT_EQ(t.to_json(), R"({"counts":{"john\u0001Jon":3},"dismissed":[]})");
    t.dismiss("Straße \"x\"", "Ü");
    EXPECT_EQ(t.to_json(), R"({"counts":{"john\u0001Jon":3},"dismissed":["straße \"x\"\u0001Ü"]})");

    auto back = CorrectionTracker::from_json(t.to_json());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->counts(), t.counts());
    EXPECT_EQ(back->dismissed(), t.dismissed());
}

// ok says whether loading must succeed. counts and dismissed are the sizes expected when it does.
struct LoadCase {
    const char* json;
    bool ok;
    std::size_t counts = 0;
    std::size_t dismissed = 0;
};

class TrackerFromJson : public ::testing::TestWithParam<LoadCase> {};

TEST_P(TrackerFromJson, AcceptsOnlyTheFileForm) {
    const auto& c = GetParam();
    const auto t = CorrectionTracker::from_json(c.json);
    ASSERT_EQ(t.ok(), c.ok) << c.json << (t.ok() ? "" : " -> " + t.error().chain());
    if (t.ok()) {
        EXPECT_EQ(t->counts().size(), c.counts);
        EXPECT_EQ(t->dismissed().size(), c.dismissed);
    }
}

// counts is required and must be an object of whole numbers from 0 to 4294967295. dismissed is
// optional but must be an array of strings. White space between tokens is allowed. A repeated key
// inside counts keeps its last value. Unknown fields are ignored, even when they repeat. A
// repeated counts or dismissed field is rejected, as are values like 3.0, nulls, trailing text, a
// second object, a non-object top level, and empty or unfinished input.
INSTANTIATE_TEST_SUITE_P(
    Table, TrackerFromJson,
    ::testing::Values(LoadCase{R"({"counts":{"a\u0001b":3},"dismissed":["a\u0001b"]})", true, 1, 1},
                      LoadCase{R"({"counts":{}})", true, 0, 0},  // `dismissed` is optional
                      LoadCase{" \n\t{ \"counts\" : { \"k\" : 0 } , \"dismissed\" : [ ] }\r\n ", true, 1, 0},
                      LoadCase{R"({"counts":{"k":1,"k":5}})", true, 1, 0},  // last count kept
                      LoadCase{R"({"counts":{"k":4294967295}})", true, 1, 0},
                      LoadCase{R"({"other":{"x":1,"x":2},"other":3,"counts":{}})", true, 0, 0},
                      LoadCase{R"({"dismissed":[]})", false}, LoadCase{R"({"counts":{"k":-1}})", false},
                      LoadCase{R"({"counts":{"k":1.5}})", false}, LoadCase{R"({"counts":{"k":3.0}})", false},
                      LoadCase{R"({"counts":{"k":4294967296}})", false}, LoadCase{R"({"counts":{"k":"3"}})", false},
                      LoadCase{R"({"counts":{"k":null}})", false}, LoadCase{R"({"counts":null})", false},
                      LoadCase{R"({"counts":[]})", false}, LoadCase{R"({"counts":{},"counts":{}})", false},
                      LoadCase{R"({"counts":{},"dismissed":[],"dismissed":[]})", false},
                      LoadCase{R"({"counts":{},"dismissed":null})", false},
                      LoadCase{R"({"counts":{},"dismissed":[1]})", false},
                      LoadCase{R"({"counts":{},"dismissed":"a"})", false}, LoadCase{R"({"counts":{}} x)", false},
                      LoadCase{R"({"counts":{}}{})", false}, LoadCase{R"([{}, []])", false}, LoadCase{"null", false},
                      LoadCase{"", false}, LoadCase{R"({"counts":{})", false}));

// write creates corrections.json in a fresh scratch folder. write_bad first plants a stale
// corrections.json.bad, so the test can check that a new failure replaces it.
class TrackerFile : public ::testing::Test {
protected:
    std::filesystem::path write(std::string_view bytes) { return scratch_.write("corrections.json", bytes); }
    void write_bad(std::string_view bytes) { scratch_.write("corrections.json.bad", bytes); }
    static std::string read(const std::filesystem::path& path) {
        return corvane::testing::ScratchDir::read(path).value_or("");
    }

    corvane::testing::ScratchDir scratch_;
    // A reference to the scratch folder's path. It is declared after scratch_ so that scratch_
    // exists when it binds.
    const std::filesystem::path& dir_ = scratch_.path();
};

TEST_F(TrackerFile, LoadsAGoodFile) {
    const auto t = CorrectionTracker::load(write(R"({"counts":{"john\u0001Jon":3}})"));
    EXPECT_EQ(t.suggestions(), (Entries{{"john", "Jon"}}));
}

TEST_F(TrackerFile, AnythingWrongGivesAnEmptyTrackerAndKeepsACopy) {
    for (const std::string_view bytes :
         {std::string_view(R"({"counts":{"a\u0001b":-1}})"), std::string_view("{\"counts\":{\"\xff\":3}}"),
          std::string_view(R"({"counts":{}} trailing)"), std::string_view("{\"counts\":{}}\0{}", 15)}) {
        const auto path = write(bytes);
        write_bad("an older copy");
        const auto t = CorrectionTracker::load(path);
        EXPECT_TRUE(t.counts().empty());
        EXPECT_TRUE(t.dismissed().empty());
        EXPECT_EQ(read(path), bytes);
        EXPECT_EQ(read(dir_ / "corrections.json.bad"), bytes);
    }
    EXPECT_TRUE(CorrectionTracker::load(dir_ / "missing.json").counts().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.json.bad"));
}
