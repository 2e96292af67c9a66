/*
 * Checks two functions with table-driven cases. normalize lowercases a phrase and trims blanks and
 * ASCII punctuation from both ends. expand_snippets either replaces a whole dictation that
 * normalizes to a trigger or replaces triggers found as whole words inside the text. Each
 * ExpandCase carries a label, which is sanitized into a gtest parameter name.
 */
#include "snippets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using corvane::snippets::expand_snippets;
using corvane::snippets::normalize;
using corvane::snippets::SnippetEntry;
using Snippets = std::vector<SnippetEntry>;

TEST(Normalize, KeepsTheLowerCaseWordsAlone) {
    // The cases show that stripping and trimming repeat until neither changes anything, that
    // non-breaking spaces count as blanks, and that non-ASCII letters are lowercased too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Hello World! ", "hello world"},
        {"...Hey, you?!", "hey, you"},
        {"well-known", "well-known"},     // punctuation inside stays
        {" ( spaced ) ", "spaced"},       // trimmed again after stripping
        {"\u00a0¡Hola!\u00a0", "¡hola"},  // "¡" is not ASCII punctuation
        {"ÉCOLE", "école"},
        {"\"quoted\"", "quoted"},
        {"!!!", ""},
        {"", ""},
        {"{[(<@#$%^&*_`~|\\/:;=?>)]}", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalize(in), out) << "«" << in << "»";
    }
}

struct ExpandCase {
    const char* name;
    Snippets snippets;
    const char* text;
    const char* expected;
};

class ExpandSnippets : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandSnippets, ExpandsWholeOrInPlace) {
    const auto& c = GetParam();
    EXPECT_EQ(expand_snippets(c.text, c.snippets), c.expected) << c.name;
}

namespace {
const Snippets EMAIL = {{"my email", "jon@example.com"}};
}

// A whole match compares normalized text and returns the snippet text exactly, blanks included. An
// in-place match needs whole words and the trigger's own mark. Replacement text is literal, so
// "$1" is not a substitution. Snippets apply in order, so "aa" becomes "bb" and then "cc".
INSTANTIATE_TEST_SUITE_P(
    Table, ExpandSnippets,
    ::testing::Values(
        ExpandCase{"whole dictation", EMAIL, "My email.", "jon@example.com"},
        ExpandCase{"whole dictation with blanks", EMAIL, "  MY EMAIL!  ", "jon@example.com"},
        ExpandCase{"in the middle", EMAIL, "Send it to my email, please.", "Send it to jon@example.com, please."},
        ExpandCase{"blanks around stay", EMAIL, "a  my email  b", "a  jon@example.com  b"},
        ExpandCase{"only whole words", EMAIL, "my emails", "my emails"},
        ExpandCase{
            "trigger with a mark matches whole without it", {{"sign off!", "Best, Jon"}}, "Sign off.", "Best, Jon"},
        ExpandCase{"trigger with a mark needs it in the text",
                   {{"sign off!", "Best, Jon"}},
                   "then sign off! now and sign off later",
                   "then Best, Jon now and sign off later"},
        ExpandCase{"text is literal whole", {{"price", "$1 and $$"}}, "Price!", "$1 and $$"},
        ExpandCase{"text is literal in place", {{"price", "$1 and $$"}}, "the price is", "the $1 and $$ is"},
        ExpandCase{"empty dictation matches a punctuation trigger", {{"?!", "what"}}, "", "what"},
        ExpandCase{"punctuation dictation matches a punctuation trigger", {{"--", "dash"}}, " ... ", "dash"},
        ExpandCase{"blank trigger is never used", {{"  ", "X"}, {"", "Y"}}, "", ""},
        ExpandCase{"blank trigger is never used in place", {{" ", "X"}}, "a b", "a b"},
        ExpandCase{"first whole match wins", {{"hi", "A"}, {"HI!", "B"}}, "hi", "A"},
        ExpandCase{"whole match beats in-place", {{"x", "1"}, {"hello", "2"}}, "Hello", "2"},
        ExpandCase{"in place in sequence", {{"aa", "bb"}, {"bb", "cc"}}, "x aa y", "x cc y"},
        ExpandCase{"whole text is returned unchanged", {{"sig", "  Jon\n"}}, "sig", "  Jon\n"},
        ExpandCase{"no snippets", {}, "Hello.", "Hello."}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in parameter names, so every other
        // character becomes '_'.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });
