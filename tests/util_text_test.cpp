/*
 * Tests the UTF-8 layer. lossy_utf8 and the streaming LossyUtf8Decoder replace each maximal
 * invalid subpart with U+FFFD; they are checked against ICU on fixed cases, on every split of one
 * input and on random bytes. The file also covers decoding with byte offsets, append_utf8, Unicode
 * property tests, full case mapping, ASCII-only case comparison and trimming of Unicode white
 * space.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <unicode/unistr.h>

#include <random>

using namespace corvane::util;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// ICU's own UTF-8 conversion also substitutes maximal subparts: an independent reference.
std::string icu_lossy(std::string_view bytes) {
    std::string out;
    // ICU takes the length as int32_t, and inputs here are short enough for the cast.
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
}

}  // namespace

TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubpart) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"\xC0\x80", R + R},                  // overlong forms never start a sequence
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xF5\xFF", R + R},
        {"\xF0\x9F\x98", R},  // truncated at the end: one replacement
        {"\xF0\x9F\x98"
         "a",
         R + "a"},
        {"\xE6\x97\xA5\xE6\x9C", "日" + R},
        {"ok 日本 🎤", "ok 日本 🎤"},
        {std::string("\0x", 2), std::string("\0x", 2)},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.expected);
        EXPECT_EQ(icu_lossy(c.bytes), c.expected);
        // Input is valid exactly when lossy conversion changes nothing.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
    }
}

TEST(LossyUtf8, StreamingGivesTheSameTextHoweverTheBytesAreSplit) {
    const std::string input =
        "a\xF1\x80\x80\xE1\x80\xC2"
        "b 日本 🎤\xF0\x9F\x98 \xED\xA0\x80z\xE6\x97";
    const std::string whole = lossy_utf8(input);
    // Every pair of cut points is tried, including empty pieces and cuts inside a multi-byte
    // sequence.
    for (std::size_t cut1 = 0; cut1 <= input.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= input.size(); ++cut2) {
            LossyUtf8Decoder decoder;
            std::string out = decoder.push(input.substr(0, cut1));
            out += decoder.push(input.substr(cut1, cut2 - cut1));
            out += decoder.push(input.substr(cut2));
            // finish() emits whatever an incomplete trailing sequence left behind, here the
            // cut-off "\xE6\x97".
            out += decoder.finish();
            ASSERT_EQ(out, whole) << cut1 << "," << cut2;
        }
    }
    LossyUtf8Decoder bytewise;
    std::string out;
    // push_into() appends to the caller's string, so one byte at a time must give the same text.
    for (char c : input) bytewise.push_into(std::string_view(&c, 1), out);
    bytewise.finish_into(out);
    EXPECT_EQ(out, whole);
    // A finished decoder starts afresh.
    EXPECT_EQ(bytewise.push("ok"), "ok");
}

TEST(LossyUtf8, AgreesWithIcuOnRandomBytes) {
    // The fixed seed makes each run use the same 3000 inputs.
    std::mt19937 rng(12345);
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                         0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        // Lengths run from 0 to 23 bytes.
        const int length = static_cast<int>(rng() % 24);
        for (int i = 0; i < length; ++i) bytes.push_back(static_cast<char>(interesting[rng() % sizeof interesting]));
        const std::string expected = icu_lossy(bytes);
        ASSERT_EQ(lossy_utf8(bytes), expected);
        const std::vector<char32_t> chars = decode(bytes);
        // decode() substitutes invalid input the same way, since re-encoding its output gives
        // ICU's text.
        ASSERT_EQ(to_utf8(std::u32string(chars.begin(), chars.end())), expected);
        ASSERT_EQ(is_valid_utf8(bytes), bytes == expected);
    }
}

TEST(Utf8Iteration, DecodesCharactersWithTheirOffsets) {
    const std::string text = "aé日🎤";
    EXPECT_EQ(decode(text), (std::vector<char32_t>{U'a', U'é', U'日', U'🎤'}));
    std::vector<std::size_t> offsets;
    for_each_char(text, [&](char32_t, std::size_t offset) { offsets.push_back(offset); });
    // Offsets are in bytes: "a" takes 1, "é" 2 and "日" 3.
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 6}));
    EXPECT_EQ(char_count(text), 4u);
    EXPECT_EQ(first_char(text), U'a');
    EXPECT_EQ(last_char(text), U'🎤');
    // A cut-off sequence at the end reads as the replacement character.
    EXPECT_EQ(last_char("ab\xF0\x9F"), kReplacementChar);
    EXPECT_EQ(last_char("\xBF"), kReplacementChar);
    EXPECT_FALSE(first_char("").has_value());
    EXPECT_FALSE(last_char("").has_value());

    std::string built;
    for (char32_t c : {U'x', U'ß', U'\u0940', U'\U0001F3A4', char32_t{0xD800}, char32_t{0x110000}})
        append_utf8(built, c);
    EXPECT_EQ(built, "xßी🎤" + R + R);
}

TEST(UnicodeProperties, FollowTheUnicodeDatabase) {
    struct Case {
        char32_t c;
        bool white, alpha, numeric, lower, upper;
    };
    // Some characters carry several properties: Ⅻ is alphabetic, numeric and uppercase, ª is
    // lowercase, and the combining vowel sign U+0940 is alphabetic. U+0085 and \v are white space,
    // but U+200B is not.
    const Case cases[] = {
        {U' ', true, false, false, false, false},      {U'\u00A0', true, false, false, false, false},
        {U'\u3000', true, false, false, false, false}, {U'\u0085', true, false, false, false, false},
        {U'\v', true, false, false, false, false},     {U'\u200B', false, false, false, false, false},
        {U'a', false, true, false, true, false},       {U'Q', false, true, false, false, true},
        {U'é', false, true, false, true, false},       {U'日', false, true, false, false, false},
        {U'\u0940', false, true, false, false, false}, {U'ª', false, true, false, true, false},
        {U'7', false, false, true, false, false},      {U'٣', false, false, true, false, false},
        {U'Ⅻ', false, true, true, false, true},        {U'½', false, false, true, false, false},
        {U'-', false, false, false, false, false},     {U'_', false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
        EXPECT_EQ(is_white_space(c.c), c.white);
        EXPECT_EQ(is_alphabetic(c.c), c.alpha);
        EXPECT_EQ(is_numeric(c.c), c.numeric);
        // is_alphanumeric() must equal the alphabetic or numeric answer for every case.
        EXPECT_EQ(is_alphanumeric(c.c), c.alpha || c.numeric);
        EXPECT_EQ(is_lowercase(c.c), c.lower);
        EXPECT_EQ(is_uppercase(c.c), c.upper);
    }
    // Word characters include the underscore and Devanagari letters, but not "+".
    EXPECT_TRUE(is_word_char(U'_'));
    EXPECT_TRUE(is_word_char(U'ह'));
    EXPECT_FALSE(is_word_char(U'+'));
}

TEST(CaseMapping, UsesFullLocaleIndependentMappings) {
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
        {"straße", "straße", "STRASSE"},
        {"ǅemal", "ǆemal", "ǄEMAL"},
        {"İstanbul", "i̇stanbul", "İSTANBUL"},  // root locale: dotted capital I keeps its dot
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},              // final sigma
        {"ﬁne", "ﬁne", "FINE"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
    }
    // Case mapping also replaces an invalid byte with U+FFFD.
    EXPECT_EQ(to_upper("a\xFFz"), "A" + R + "Z");
}

TEST(AsciiCase, OnlyAsciiLettersAreFolded) {
    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {{"Code.EXE", "code.exe", true},
                 {"", "", true},
                 {"abc", "abcd", false},
                 {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
                 {"[", "{", false},
                 {"@", "`", false}};
    for (const auto& c : cases) EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEdgesOnly) {
    EXPECT_EQ(trim(" \t\n\u3000 two  words\u00A0\r\n "), "two  words");
    EXPECT_EQ(trim_start("  a b  "), "a b  ");
    EXPECT_EQ(trim_end("  a b  "), "  a b");
    // U+2003 and U+2028 are White_Space, so a string of only those trims to empty.
    EXPECT_EQ(trim(" \u2003\u2028 "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space is not White_Space
    EXPECT_EQ(trim(" x\xE3\x80 "), "x\xE3\x80");        // an invalid tail is kept, not eaten
    const std::string_view source = "  view  ";
    // trim() returns a view into the argument, here starting two bytes in, not a copy.
    EXPECT_EQ(trim(source).data(), source.data() + 2);
}
