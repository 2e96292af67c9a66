/*
 * Exercises the Regex wrapper: rewriting of \b and \B so that letters followed by combining marks
 * stay one word, escape() for exact literals, literal, template and callback replacement, how
 * empty matches advance, find() with groups and offsets, compile options and errors, subjects with
 * invalid UTF-8, and one compiled expression shared by many threads. Every pattern goes through
 * must(), so a compile failure is reported without aborting the test.
 */
#include "util/regex.h"

#include <gtest/gtest.h>

#include <thread>

using namespace corvane::util;

namespace {

// Compiles the pattern or records a nonfatal failure with the whole error chain. On failure it
// returns "(?!)", which never matches, so the caller's later checks fail instead of dereferencing
// a failed Result.
Regex must(std::string_view pattern, RegexOptions options = {}) {
    auto compiled = Regex::compile(pattern, options);
    EXPECT_TRUE(compiled.ok()) << pattern << ": " << (compiled.ok() ? "" : compiled.error().chain());
    if (!compiled.ok()) return *Regex::compile("(?!)");
    return *compiled;
}

// The pattern a user phrase becomes: case-insensitive, \b only next to word characters.
std::string phrase_pattern(std::string_view phrase, bool lead, bool trail) {
    // Example: ("c++", true, false) gives "(?i)\bc\+\+". A trailing \b there would require a word
    // character after the "+", so the caller only asks for one on an edge that is itself a word
    // character.
    return std::string("(?i)") + (lead ? "\\b" : "") + escape(phrase) + (trail ? "\\b" : "");
}

}  // namespace

TEST(RegexWordBoundary, WordsEndingInCombiningMarksMatchWhole) {
    // "हिंदी" carries an anusvara inside and ends in a vowel sign, both combining marks.
    const Regex hindi = must("\\bहिंदी\\b");
    EXPECT_TRUE(hindi.is_match("मैं हिंदी बोलता हूँ"));
    EXPECT_TRUE(hindi.is_match("हिंदी"));
    EXPECT_EQ(hindi.replace_all_literal("मैं हिंदी बोलता", "Hindi"), "मैं Hindi बोलता");
    // The letters that follow the vowel sign are word characters, so there is no boundary after
    // it.
    EXPECT_FALSE(hindi.is_match("हिंदीभाषी"));
    // A prefix that stops before a mark is not a whole word.
    EXPECT_FALSE(must("\\bहिंद\\b").is_match("मैं हिंदी बोलता"));
    // Latin letters with a combining accent (e + U+0301) stay one word as well.
    EXPECT_FALSE(must("\\bcafe\\b").is_match("cafe\xCC\x81 noir"));
    // The space before "noir" is a boundary even though "cafe" ends in a combining accent.
    EXPECT_TRUE(must("\\bnoir\\b").is_match("cafe\xCC\x81 noir"));
    // \B is the opposite.
    EXPECT_TRUE(must("हिंद\\B").is_match("हिंदी"));
    // The character after the final vowel sign is a space, so that position is a boundary and \B
    // fails.
    EXPECT_FALSE(must("हिंदी\\B").is_match("हिंदी "));
}

TEST(RegexWordBoundary, AsciiWordsFollowTheUsualRules) {
    // After the filler word, [,.]? takes one trailing comma or period and \s* takes the spaces, so
    // removing a match leaves no gap.
    const Regex filler = must("(?i)\\b(um+|uh+|uhm+|erm+|hmm+|mmm+)\\b[,.]?\\s*");
    EXPECT_EQ(filler.replace_all_literal("um so i think", ""), "so i think");
    // Trace: "Ummm, " is removed, "hello. " is kept, "Hmm. " is removed, which leaves "hello.
    // okay".
    EXPECT_EQ(filler.replace_all_literal("Ummm, hello. Hmm. okay", ""), "hello. okay");
    // "Um" is followed by "b", a word character, so \b fails and nothing is removed.
    EXPECT_EQ(filler.replace_all_literal("Umbrella is here", ""), "Umbrella is here");
    // The apostrophe is not a word character, so the "i" in "i'm" matches; "it" does not, because
    // "t" follows.
    EXPECT_EQ(must("\\bi\\b").replace_all_literal("i think i'm it, i", "I"), "I think I'm it, I");
    // The underscore is a word character, so "a_x" has no boundary before "_".
    EXPECT_EQ(must("\\b_x\\b").replace_all_literal("a _x b a_x", "Y"), "a Y b a_x");
    EXPECT_EQ(must("\\b42\\b").replace_all_literal("42 142 42", "n"), "n 142 n");
}

TEST(RegexWordBoundary, EscapedOrBracketedBIsNotABoundary) {
    // A doubled backslash is an escaped backslash, so the "b" after it is an ordinary letter.
    EXPECT_EQ(must("a\\\\b").find("x a\\b y")->str(), "a\\b");  // a literal backslash, then b
    EXPECT_TRUE(must("[\\b]").is_match("\b"));                  // backspace inside a class
    EXPECT_FALSE(must("[\\b]").is_match("b"));
    EXPECT_EQ(must("\\Q\\b\\E").find("x\\by")->str(), "\\b");  // literal section
    // A "]" placed straight after "[" is a member of the class, so the class holds "]" and
    // backspace.
    EXPECT_EQ(must("[]\\b]+").find("x]]\by")->str(), "]]\b");  // a leading ] is part of the class
    EXPECT_EQ(must("[[:alpha:]\\b]+").find("1ab\b2")->str(), "ab\b");
    // A \b inside a (?#...) comment is left unchanged.
    EXPECT_EQ(rewrite_word_boundaries("(?#\\b)x"), "(?#\\b)x");
    EXPECT_EQ(rewrite_word_boundaries("[^\\b]\\d"), "[^\\b]\\d");
    // This only checks that a real \b gets rewritten; it does not pin the form of the result.
    EXPECT_NE(rewrite_word_boundaries("\\bx"), "\\bx");
}

TEST(RegexEscape, EveryLiteralMatchesItselfExactly) {
    EXPECT_EQ(escape("a.b*c"), "a\\.b\\*c");
    EXPECT_EQ(escape("C++ .NET"), "C\\+\\+\\ \\.NET");
    // escape() also escapes the underscore, and it passes non-ASCII letters through unchanged.
    EXPECT_EQ(escape("日本_語"), "日本\\_語");
    EXPECT_EQ(escape("\\E"), "\\\\E");

    std::string every_ascii;
    // All bytes from 1 to 127. NUL is covered by the "nul\0inside" literal below, which is 10
    // bytes long including the embedded zero.
    for (int c = 1; c < 128; ++c) every_ascii.push_back(static_cast<char>(c));
    const std::string literals[] = {
        every_ascii,   "\\Q$1\\E", "(?i)",    "[]^-", "a\\b", "x{2}", "#no comment", std::string("nul\0inside", 10),
        "line\nbreak", "$$",       "ünïcödé",
    };
    for (const std::string& literal : literals) {
        const Regex re = must(escape(literal));
        // The angle brackets around the literal show that the match starts right after "<" and
        // takes nothing beyond the literal.
        const std::string subject = "<" + literal + ">";
        auto m = re.find(subject);
        ASSERT_TRUE(m.has_value()) << literal;
        EXPECT_EQ(m->start(), 1u);
        EXPECT_EQ(m->str(), literal);
        EXPECT_EQ(re.replace_all_literal(subject, "#"), "<#>");
    }
    EXPECT_EQ(escape("a").find("\\Q"), std::string::npos);
}

TEST(RegexEscape, PhrasesWithPunctuationAtTheirEdgesMatchNextToSpaces) {
    const Regex cpp = must(phrase_pattern("c++", true, false));
    // "abc++" does not match, because "c" follows "b" and the leading \b fails.
    EXPECT_EQ(cpp.replace_all_literal("I like C++ and c++, not abc++", "C++"), "I like C++ and C++, not abc++");
    const Regex dotnet = must(phrase_pattern(".net", false, true));
    // ".network" does not match, because "t" is followed by "w" and the trailing \b fails.
    EXPECT_EQ(dotnet.replace_all_literal("using .NET today, not .network", ".NET"), "using .NET today, not .network");
    const Regex phrase = must(phrase_pattern("post gress", true, true));
    // The escaped space matches only a single space, and "gresses" fails the trailing \b.
    EXPECT_EQ(phrase.replace_all_literal("Post Gress and post gresses", "Postgres"), "Postgres and post gresses");
}

TEST(RegexReplace, LiteralReplacementIsNeverExpanded) {
    const Regex john = must("(?i)\\bjohn\\b");
    // "$1", "$$" and "\0" are copied verbatim; replace_all_literal never reads group references.
    EXPECT_EQ(john.replace_all_literal("JOHN met john", "$1 costs $$5 \\0"), "$1 costs $$5 \\0 met $1 costs $$5 \\0");
    EXPECT_EQ(john.replace_all_literal("nothing here", "x"), "nothing here");
    EXPECT_EQ(john.replace_all_literal("", "x"), "");
}

TEST(RegexReplace, TemplatesInsertGroupsAndUpperCaseThem) {
    const Regex spacing = must("([,.;:!?])([A-Za-z])");
    // Each match is punctuation followed by a letter, and the template puts a space between the
    // two groups.
    EXPECT_EQ(spacing.replace_all_template("it was good.i liked it,ok", "$1 $2"), "it was good. i liked it, ok");

    // Group 1 is either the empty start of the text or sentence punctuation with its spaces, so
    // the double space before "yes" survives in $1.
    const Regex sentence_start = must("(^|[.!?]\\s+)([a-z])");
    EXPECT_EQ(sentence_start.replace_all_template("hello world. how are you? fine!  yes", "$1${2:upper}"),
              "Hello world. How are you? Fine!  Yes");
    // Upper-casing uses full mappings, so ß becomes "SS" and the digraph ǆ becomes its capital Ǆ.
    EXPECT_EQ(must("(\\w+)").replace_all_template("straße ǆ", "${1:upper}"), "STRASSE Ǆ");
    EXPECT_EQ(must("(\\w+)").replace_all_template("ÀB", "${1:lower}"), "àb");

    // On "abc" this matches "ab" and then "c". In the second match group 2 is unmatched, so it
    // expands to nothing.
    const Regex pair = must("(?<first>\\w)(\\w)?");
    struct Case {
        const char* tmpl;
        const char* expected;
    };
    // Unknown group numbers and names expand to nothing. A lone "$", an unclosed "${" and an
    // unknown ":modifier" are copied literally. "$$" yields one "$". "$1a" is read as the name
    // "1a", which names no group, so each match becomes empty.
    const Case cases[] = {
        {"[$2$1]", "[ba][c]"},
        {"[${1}x]", "[ax][cx]"},
        {"[$first]", "[a][c]"},
        {"[${first}]", "[a][c]"},
        {"$$1", "$1$1"},
        {"[$9]", "[][]"},
        {"[$nope]", "[][]"},
        {"cost $", "cost $cost $"},
        {"${1", "${1${1"},
        {"$-", "$-$-"},
        {"${1:shout}", "${1:shout}${1:shout}"},
        {"$1a", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pair.replace_all_template("abc", c.tmpl), c.expected) << c.tmpl;
}

TEST(RegexReplace, CallbackSeesEachMatchAndMayUseOtherExpressions) {
    const Regex words = must("\\w+");
    const Regex vowels = must("[aeiou]");
    const std::string out = words.replace_all("one two three", [&](const Match& m) {
        // Start offsets are byte offsets into the whole subject: 0, 4 and 8.
        return vowels.replace_all_literal(m.str(), "*") + "(" + std::to_string(m.start()) + ")";
    });
    EXPECT_EQ(out, "*n*(0) tw*(4) thr**(8)");
}

TEST(RegexReplace, EmptyMatchesAdvanceOneCharacterAndNeverFollowAMatch) {
    // Empty matches at offsets 0, 1, 2 and 3 each become "-", and the scan steps one character
    // past each one.
    EXPECT_EQ(must("x*").replace_all_literal("abc", "-"), "-a-b-c-");
    // Trace: an empty match at 0, "aaa" at 1 to 4, no empty match right after it at 4, then an
    // empty match at the end, giving "-b-b-".
    EXPECT_EQ(must("a*").replace_all_literal("baaab", "-"), "-b-b-");
    // After an empty match the scan moves on by a whole UTF-8 character, never by a single byte.
    EXPECT_EQ(must("").replace_all_literal("日本", "|"), "|日|本|");
    EXPECT_EQ(must("").replace_all_literal("", "|"), "|");
    // An empty match at 0, "  " at 1 to 3, none straight after it, and an empty match at 4: three
    // in all.
    EXPECT_EQ(must("\\s*").find_all("a  b").size(), 3u);
}

TEST(RegexFind, MatchesReportGroupsAndOffsets) {
    const Regex re = must("(\\d+)(?:-(\\d+))?");
    auto m = re.find("room 12 and 3-4", 0);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->str(), "12");
    EXPECT_EQ(m->start(), 5u);
    EXPECT_EQ(m->end(), 7u);
    EXPECT_EQ(m->group_count(), 3u);
    EXPECT_TRUE(m->matched(1));
    EXPECT_FALSE(m->matched(2));
    EXPECT_EQ(m->group(2), "");
    EXPECT_FALSE(m->span(2).has_value());
    // A group index past the last group reports as unmatched.
    EXPECT_FALSE(m->matched(7));

    // Searching from offset 7 skips "12" and finds "3-4", where group 2 does participate.
    auto later = re.find("room 12 and 3-4", 7);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->group(2), "4");
    // Offset 8 lies past the end of the 7-byte subject, so there is no match.
    EXPECT_FALSE(re.find("room 12", 8).has_value());
    EXPECT_EQ(re.capture_count(), 2u);
    // Text before the start offset still counts for \b.
    EXPECT_FALSE(must("\\bcd").find("abcd", 2).has_value());
}

TEST(RegexCompile, OptionsAndUnicodeClasses) {
    EXPECT_TRUE(must("émile", {.case_insensitive = true}).is_match("ÉMILE"));
    EXPECT_FALSE(must("émile").is_match("ÉMILE"));
    EXPECT_TRUE(must("(?i)JOHN").is_match("john"));
    // A no-break space and an em space count as \s.
    EXPECT_EQ(must("\\s+").replace_all_literal("a\u00a0\u2003b\tc", " "), "a b c");
    // \w covers Greek letters and Arabic-Indic digits.
    EXPECT_TRUE(must("^\\w+$").is_match("Ωmega٣"));
    EXPECT_FALSE(must("^b").is_match("a\nb"));
    EXPECT_TRUE(must("^b", {.multi_line = true}).is_match("a\nb"));
    EXPECT_TRUE(must("a.b", {.dot_all = true}).is_match("a\nb"));

    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().outer().find("missing closing parenthesis"), std::string::npos) << bad.error().outer();
    // A pattern that is invalid after \b is still rejected once the boundaries are rewritten.
    EXPECT_FALSE(Regex::compile("\\bx(").ok());
    EXPECT_FALSE(Regex::compile("a{2,1}").ok());
}

TEST(RegexMatch, InvalidUtf8NeverMatchesButDoesNotHideValidText) {
    const std::string subject = "caf\xff\xfe word \xe6\x97";
    const Regex word = must("\\bword\\b");
    // The invalid bytes come through unchanged, and the valid word between them is still found and
    // replaced.
    EXPECT_EQ(word.replace_all_literal(subject, "W"), "caf\xff\xfe W \xe6\x97");
    EXPECT_FALSE(must("\\xff").is_match(subject));
    // The invalid byte is stepped over as one unit, so it gets empty matches on both sides, just
    // as a valid character would.
    EXPECT_EQ(must("").replace_all_literal("a\xff", "|"), "|a|\xff|");
}

TEST(RegexThreads, OneCompiledExpressionServesManyThreads) {
    // The backreference \1 with the outer \b finds a word that is immediately repeated; "$1" keeps
    // one copy.
    const Regex re = must("(?i)\\b(\\w+)\\s+\\1\\b");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string text = "the the cat " + std::to_string(t) + " sat sat down";
            // Each thread runs 2000 replacements on its own text and counts mismatches in the
            // shared atomic, rather than asserting from inside the thread.
            for (int i = 0; i < 2000; ++i) {
                if (re.replace_all_template(text, "$1") != "the cat " + std::to_string(t) + " sat down") ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
