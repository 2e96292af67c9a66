/*
 * Tests the JSON helpers: compact and pretty writing, shortest round-trip float text, string
 * escaping with invalid UTF-8 replaced, and parsing. Parsing covers strict duplicate-key rejection
 * and policy-driven duplicate handling, trailing-content and NUL rules, and a 512-level nesting
 * limit. The typed member readers get_string, get_u32 and the others are checked on parsed
 * objects, with their error text. Every parse error surfaces through result.error().outer() or
 * chain().
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace corvane::util;

namespace {

// Records a test failure with the error chain on a bad parse but returns an empty Json, so the
// calling test keeps running instead of dereferencing a failed result.
Json parsed(std::string_view text) {
    auto result = parse_strict(text);
    EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().chain());
    return result.ok() ? *result : Json();
}

}  // namespace

// Pretty output indents by two spaces, keeps insertion order, writes empty objects and arrays as
// {} and [] on one line, and ends without a trailing newline.
TEST(JsonWrite, PrettyFormMatchesTheSettingsFileByteForByte) {
    Json settings = {
        {"engine", "whisper"},
        {"per_language_model", Json::object()},
        {"hotwords",
         Json::array({Json{{"from", "john"}, {"to", "Jon"}}, Json{{"from", "post gress"}, {"to", "Postgres"}}})},
        {"snippets", Json::array()},
        {"paused", false},
        {"llm_model", ""},
    };
    EXPECT_EQ(to_pretty(settings),
              "{\n"
              "  \"engine\": \"whisper\",\n"
              "  \"per_language_model\": {},\n"
              "  \"hotwords\": [\n"
              "    {\n"
              "      \"from\": \"john\",\n"
              "      \"to\": \"Jon\"\n"
              "    },\n"
              "    {\n"
              "      \"from\": \"post gress\",\n"
              "      \"to\": \"Postgres\"\n"
              "    }\n"
              "  ],\n"
              "  \"snippets\": [],\n"
              "  \"paused\": false,\n"
              "  \"llm_model\": \"\"\n"
              "}");
    EXPECT_EQ(to_pretty(Json{{"a", 1}, {"b", Json::array({1})}, {"c", Json::array()}}),
              "{\n  \"a\": 1,\n  \"b\": [\n    1\n  ],\n  \"c\": []\n}");
    EXPECT_EQ(to_pretty(Json{{"m", Json{{"de", "medium"}}}}), "{\n  \"m\": {\n    \"de\": \"medium\"\n  }\n}");
    EXPECT_EQ(to_pretty(Json::array()), "[]");
    EXPECT_EQ(to_pretty(Json(7)), "7");
}

// Keys stay in insertion order rather than sorted, and a whole float such as 30.0 keeps its ".0".
TEST(JsonWrite, CompactFormHasNoWhitespaceAndKeepsKeyOrder) {
    Json stats = {{"events", Json::array({Json{{"date", "2024-05-01"},
                                               {"words", std::uint32_t{12}},
                                               {"duration_secs", 30.0},
                                               {"language", "en"},
                                               {"engine", "whisper"}}})}};
    EXPECT_EQ(
        to_compact(stats),
        R"({"events":[{"date":"2024-05-01","words":12,"duration_secs":30.0,"language":"en","engine":"whisper"}]})");
    EXPECT_EQ(to_compact(Json{{"counts", Json{{std::string("john\x01Jon"), 3}}}, {"dismissed", Json::array()}}),
              R"({"counts":{"john\u0001Jon":3},"dismissed":[]})");
    EXPECT_EQ(to_compact(Json{{"z", nullptr}, {"a", true}, {"n", -5}}), R"({"z":null,"a":true,"n":-5})");
}

// Each text must match format_f64, the compact writer, and parse back as a float token equal to
// the original double. The cases pin the switch points: 1e15 is spelled out but 1e16 uses an
// exponent, and 0.00001 is plain but 1e-6 uses an exponent.
TEST(JsonWrite, FloatsUseTheShortestFormThatReadsBack) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {30.0, "30.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {1.25e21, "1.25e21"},
        {0.00001, "0.00001"},
        {0.000123, "0.000123"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
        {2.0 / 3.0, "0.6666666666666666"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_f64(c.value), c.text);
        EXPECT_EQ(to_compact(Json(c.value)), c.text);
        const Json back = parsed(c.text);
        ASSERT_TRUE(back.is_number_float()) << c.text;
        // Exact equality, not a tolerance, so the shortest form must still identify the same
        // double.
        EXPECT_EQ(back.get<double>(), c.value) << c.text;
    }
    // NaN and infinity have no JSON token, so both are written as null.
    EXPECT_EQ(to_compact(Json(std::nan(""))), "null");
    EXPECT_EQ(to_compact(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWrite, StringsAreEscapedAndInvalidUtf8IsReplaced) {
    EXPECT_EQ(to_compact(Json("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f")), R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                                                                  "\x7f\"");
    EXPECT_EQ(to_compact(Json("héllo 日本 🎤")), "\"héllo 日本 🎤\"");
    // One U+FFFD per maximal invalid subpart: a lone byte, a truncated 3-byte sequence, a surrogate.
    EXPECT_EQ(to_compact(Json(std::string("a\xff"
                                          "b\xe6\x97"
                                          "c\xed\xa0\x80"))),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
    // Invalid UTF-8 in a key is replaced the same way as in a value.
    EXPECT_EQ(to_compact(Json{{std::string("k\xc0"), 1}}), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(JsonParse, StrictRejectsRepeatedKeysAtAnyDepthAndNamesThem) {
    // Repeats at the top level, inside a nested object and inside an object within an array are
    // each rejected.
    for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"b":1,"c":2,"b":3}})", R"([{"k":1},{"k":1,"k":1}])"}) {
        auto result = parse_strict(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_NE(result.error().outer().find("duplicate key"), std::string::npos) << result.error().outer();
    }
    auto result = parse_strict(R"({"engine":"whisper","engine":"parakeet_en"})");
    ASSERT_FALSE(result.ok());
    // The message names the repeated key exactly, quoted.
    EXPECT_EQ(result.error().outer(), "duplicate key \"engine\"");
    // Equal keys in different objects are fine.
    EXPECT_TRUE(parse_strict(R"({"a":{"a":1},"b":{"a":2}})").ok());
}

// One hundred distinct keys, and then either a new key or a repeat of k42, so the lookup must
// reach keys far from the end.
TEST(JsonParse, RepeatedKeysInLargeObjectsAreFound) {
    std::string text = "{";
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    EXPECT_TRUE(parse_strict(text + "\"last\":0}").ok());
    auto result = parse_strict(text + "\"k42\":0}");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().outer(), "duplicate key \"k42\"");
}

TEST(JsonParse, LenientPolicyKeepsTheLastValueWhereAllowed) {
    // As the settings reader needs it: repeated keys are errors except inside the map one level down.
    const auto settings_policy = [](int depth, std::string_view) { return depth != 1; };
    // "de" sits in an object at depth 1, so the policy returns false, the later "medium" wins, and
    // "de" keeps its first position ahead of "fr".
    auto ok = parse_lenient_duplicates(R"({"m":{"de":"small","fr":"base","de":"medium"},"x":1})", settings_policy);
    ASSERT_TRUE(ok.ok()) << ok.error().chain();
    EXPECT_EQ(to_compact(*ok), R"({"m":{"de":"medium","fr":"base"},"x":1})");
    // A container value can replace an earlier one too.
    auto nested = parse_lenient_duplicates(R"({"m":{"a":[1,2],"a":{"b":[3]}}})", settings_policy);
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(to_compact(*nested), R"({"m":{"a":{"b":[3]}}})");

    // Depth 0 rejects even a repeat with an identical value.
    EXPECT_FALSE(parse_lenient_duplicates(R"({"x":1,"x":1})", settings_policy).ok());
    // The array under "h" is depth 1, so the object inside it is depth 2 and its repeat is
    // rejected.
    EXPECT_FALSE(parse_lenient_duplicates(R"({"h":[{"from":"a","from":"b"}]})", settings_policy).ok());
}

TEST(JsonParse, DuplicatePolicySeesDepthAndPath) {
    std::vector<DuplicateKey> seen;
    // The callback gets depth and path and returns false to keep the later value. The test leaves
    // the middle field of each copy empty.
    auto result =
        parse_with_duplicate_policy(R"({"a":[{"b":{"c":1,"c":2}},{"d":0,"d":1}],"a":0})", [&](const DuplicateKey& dup) {
            seen.push_back(DuplicateKey{dup.depth, {}, dup.path});
            return false;
        });
    ASSERT_TRUE(result.ok());
    // Reports come in text order. First is "c" at depth 3 (object, array, array element, "b"
    // object) with path a/0/b. Next is "d" at depth 2 with path a/1, then "a" at the top.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].depth, 3);
    EXPECT_EQ(seen[0].path, (std::vector<std::string>{"a", "0", "b"}));
    EXPECT_EQ(seen[1].depth, 2);
    EXPECT_EQ(seen[1].path, (std::vector<std::string>{"a", "1"}));
    EXPECT_EQ(seen[2].depth, 0);
    EXPECT_TRUE(seen[2].path.empty());
    // The final "a":0 replaces the whole array, though the repeats inside it were already
    // reported.
    EXPECT_EQ(to_compact(*result), R"({"a":0})");
}

TEST(JsonParse, OnlyJsonWhitespaceMayFollowTheValue) {
    EXPECT_TRUE(parse_strict("{\"a\":1}\n\n \t\r\n").ok());
    EXPECT_TRUE(parse_strict("  [1, 2 ,3 ]  ").ok());
    // Only space, tab, CR and LF may trail, so form feed and a UTF-8 no-break space fail. The list
    // also covers empty and blank input, truncation, a trailing comma, single quotes, a short
    // literal, a raw control byte or invalid UTF-8 in a string, and a comment.
    for (const char* bad : {"{\"a\":1} x", "{\"a\":1}{}", "{\"a\":1}\f", "{\"a\":1}\xc2\xa0", "", "   ", "{",
                            "{\"a\":}", "[1,]", "{'a':1}", "nul", "\"\x01\"", "\"\xff\"", "[1] // c"}) {
        auto result = parse_strict(bad);
        EXPECT_FALSE(result.ok()) << bad;
        if (!result.ok()) {
            EXPECT_FALSE(result.error().outer().empty());
            // Messages must be non-empty and must not carry the underlying parser's bracketed
            // exception prefix.
            EXPECT_EQ(result.error().outer().find("[json.exception"), std::string::npos) << result.error().outer();
        }
    }
}

TEST(JsonParse, ANulByteIsAnErrorWhereverItStands) {
    using namespace std::string_view_literals;
    // The sv literals keep the embedded NUL in the view's length; a plain C string would end at
    // it, and the bad input would look valid.
    for (std::string_view bad : {"{\"paused\": true}\0garbage"sv, "{\"a\":\"x\0y\"}"sv, "\0{}"sv, "{}\0"sv}) {
        auto result = parse_strict(bad);
        ASSERT_FALSE(result.ok()) << bad.size();
        EXPECT_NE(result.error().outer().find("NUL"), std::string::npos) << result.error().outer();
    }
}

TEST(JsonParse, NestingDeeperThan512LevelsIsRefused) {
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // depth-1 wrappers plus the innermost {} give depth levels; for example depth 3 builds
    // {"a":{"a":{}}}.
    auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
        return text + "{}" + std::string(depth - 1, '}');
    };
    for (const auto& nest :
         {std::function<std::string(std::size_t)>(arrays), std::function<std::string(std::size_t)>(objects)}) {
        // Exactly 512 levels parse and write back unchanged, while 513 and a far deeper input get
        // the same refusal message.
        ASSERT_TRUE(parse_strict(nest(512)).ok());
        EXPECT_EQ(to_compact(parsed(nest(512))), nest(512));
        for (std::size_t depth : {513u, 100000u}) {
            auto result = parse_strict(nest(depth));
            ASSERT_FALSE(result.ok()) << depth;
            EXPECT_EQ(result.error().outer(), "nesting deeper than 512 levels");
        }
    }
}

TEST(JsonParse, NumbersKeepTheirTokenType) {
    // Non-negative integers parse as unsigned and negative ones as signed integers. A fraction or
    // exponent, even 3.0 or 3e0, gives a float, and so does an integer above the 64-bit unsigned
    // range.
    EXPECT_TRUE(parsed("3").is_number_unsigned());
    EXPECT_TRUE(parsed("-3").is_number_integer());
    EXPECT_TRUE(parsed("3.0").is_number_float());
    EXPECT_TRUE(parsed("3e0").is_number_float());
    EXPECT_TRUE(parsed("18446744073709551616").is_number_float());
    EXPECT_EQ(to_compact(parsed(R"({"b":[1,2.5,"x",null,true],"a":{}})")), R"({"b":[1,2.5,"x",null,true],"a":{}})");
}

TEST(JsonRead, U32AcceptsOnlyIntegerTokensInRange) {
    struct Case {
        const char* value;
        std::optional<std::uint32_t> expected;
    };
    // Only integer tokens from 0 to 4294967295 pass, and "-0" passes as 0. Integral floats such as
    // 3.0 and 1e2 fail, as do strings, null, booleans and arrays.
    const Case cases[] = {
        {"0", 0u},    {"-0", 0u},  {"42", 42u}, {"4294967295", 4294967295u},  {"4294967296", {}}, {"-1", {}},
        {"1.5", {}},  {"3.0", {}}, {"1e2", {}}, {"18446744073709551616", {}}, {"\"3\"", {}},      {"null", {}},
        {"true", {}}, {"[3]", {}},
    };
    for (const auto& c : cases) {
        const Json obj = parsed(std::string(R"({"words":)") + c.value + "}");
        // The result holds an optional on success, so result->value() unwraps the present member.
        auto result = get_u32(obj, "words");
        if (c.expected) {
            ASSERT_TRUE(result.ok()) << c.value << ": " << result.error().chain();
            EXPECT_EQ(result->value(), *c.expected) << c.value;
        } else {
            ASSERT_FALSE(result.ok()) << c.value;
            const std::string& msg = result.error().outer();
            // A failure message names the key in quotes and the expected type.
            EXPECT_NE(msg.find("\"words\""), std::string::npos) << msg;
            EXPECT_NE(msg.find("unsigned 32-bit integer"), std::string::npos) << msg;
        }
    }
}

TEST(JsonRead, TypedReadersReportAbsentMismatchedAndPresentMembers) {
    const Json obj = parsed(R"({"s":"text","b":true,"n":null,"f":2.5,"i":7,"neg":-7,"big":18446744073709551615,
                              "o":{"k":"v"},"a":[1]})");
    // Readers return success with an empty optional for an absent member, but an error for null or
    // a wrong type.
    EXPECT_EQ(get_string(obj, "s")->value(), "text");
    EXPECT_FALSE(get_string(obj, "missing")->has_value());
    EXPECT_FALSE(get_string(obj, "n").ok());
    EXPECT_FALSE(get_string(obj, "i").ok());
    EXPECT_EQ(get_bool(obj, "b")->value(), true);
    EXPECT_FALSE(get_bool(obj, "s").ok());
    EXPECT_EQ(get_f64(obj, "f")->value(), 2.5);
    // get_f64 accepts an integer token, whereas get_u64 rejects negative and float tokens and
    // get_i64 rejects a value above its range.
    EXPECT_EQ(get_f64(obj, "i")->value(), 7.0);
    EXPECT_FALSE(get_f64(obj, "s").ok());
    EXPECT_EQ(get_u64(obj, "big")->value(), 18446744073709551615ull);
    EXPECT_FALSE(get_u64(obj, "neg").ok());
    EXPECT_FALSE(get_u64(obj, "f").ok());
    EXPECT_EQ(get_i64(obj, "neg")->value(), -7);
    EXPECT_FALSE(get_i64(obj, "big").ok());

    // Object and array readers return a pointer into obj, null when the member is absent.
    auto object = get_object(obj, "o");
    ASSERT_TRUE(object.ok());
    ASSERT_NE(*object, nullptr);
    EXPECT_EQ(get_string(**object, "k")->value(), "v");
    EXPECT_EQ(*get_object(obj, "missing"), nullptr);
    EXPECT_FALSE(get_object(obj, "a").ok());
    EXPECT_EQ((*get_array(obj, "a"))->size(), 1u);
    EXPECT_FALSE(get_array(obj, "o").ok());

    auto mismatch = get_string(obj, "i");
    EXPECT_EQ(mismatch.error().outer(), "invalid type for \"i\": expected a string, found integer 7");
    // Reading a member from a non-object is an error, not an absent member.
    EXPECT_FALSE(get_string(Json::array(), "s").ok());
    // as_u32 reads a bare value under a caller-given name, which appears unquoted in its message.
    EXPECT_EQ(as_u32(Json(5), "count").value(), 5u);
    EXPECT_EQ(as_u32(Json(-5), "count").error().outer(),
              "invalid value for count: expected an unsigned 32-bit integer, found -5");
}
