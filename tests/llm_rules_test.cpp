/*
 * Checks rules::cleanup against tables of dictated inputs and the exact strings it must return,
 * run through one parameterised test body, and checks that calls from several threads at once give
 * the same result. The tables set the rules: filler words such as um, uh, erm, hmm and ano are
 * dropped in any case; spacing around punctuation is fixed; sentences start upper-case and end
 * with a full stop unless they already end in punctuation. Input holding only fillers, white space
 * or punctuation gives an empty string.
 */
#include "llm/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using corvane::llm::rules::cleanup;

// One table row: the raw dictation and the exact string cleanup must return for it.
struct CleanupCase {
    const char* input;
    const char* output;
};

// The fixture only fixes the parameter type; each INSTANTIATE_TEST_SUITE_P below feeds its rows
// through the single test body.
class Cleanup : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(Cleanup, GivesTheTidiedText) {
    // The input is printed between guillemets so that a failing row's leading or trailing white
    // space stays visible.
    EXPECT_EQ(cleanup(GetParam().input), GetParam().output) << "input: «" << GetParam().input << "»";
}

// "Umbrella is here" keeps its leading "Um" because fillers are matched only as whole words, and
// "ummm" or blanks give an empty string rather than a lone full stop.
INSTANTIATE_TEST_SUITE_P(
    Examples, Cleanup,
    ::testing::Values(CleanupCase{"um so i think , like, we should go", "So I think we should go."},
                      CleanupCase{"uh, hello world", "Hello world."}, CleanupCase{"hello ,world", "Hello, world."},
                      CleanupCase{"it was good.i liked it", "It was good. I liked it."},
                      CleanupCase{"wait,, what", "Wait, what."}, CleanupCase{"yes ; , no", "Yes, no."},
                      CleanupCase{"hmm. okay then", "Okay then."}, CleanupCase{"first, ano, second", "First second."},
                      CleanupCase{"hello world. how are you? fine", "Hello world. How are you? Fine."},
                      CleanupCase{"the answer is 42", "The answer is 42."}, CleanupCase{"done!", "Done!"},
                      CleanupCase{"Umbrella is here", "Umbrella is here."}, CleanupCase{"ummm", ""},
                      CleanupCase{"   ", ""}));

// Repeated and upper-case fillers, tabs collapsing to one space, a lone "i" becoming "I" only as a
// whole word, a closing quote getting no full stop, and leading punctuation removed before the
// first word.
INSTANTIATE_TEST_SUITE_P(
    More, Cleanup,
    ::testing::Values(CleanupCase{"", ""},
                      CleanupCase{"UMMM, Uhh. erm hmmm so", "So."},  // fillers in any case, with repeats
                      CleanupCase{"hello\t\t  world", "Hello world."}, CleanupCase{"what?yes", "What? Yes."},
                      CleanupCase{"i'm sure i am", "I'm sure I am."},
                      CleanupCase{"this is it", "This is it."},  // "i" inside words stays
                      CleanupCase{"he said \"hi\"", "He said \"hi\""}, CleanupCase{"done .", "Done."},
                      CleanupCase{", ; ,", ""}, CleanupCase{",  ;well", "Well."},
                      CleanupCase{"wow!really", "Wow! Really."}, CleanupCase{"a. b! c? d", "A. B! C? D."},
                      CleanupCase{"like, so, like, yes", "Like, so yes."}));

// Letters and white space are judged by their Unicode class, so "umé" is one word and not the
// filler. Upper-casing uses full case mapping (ß gives SS), but a letter after a sentence end is
// capitalised only when it is ASCII. A CJK full stop counts as ending punctuation.
INSTANTIATE_TEST_SUITE_P(Unicode, Cleanup,
                         ::testing::Values(
                             // No-break spaces count as white space: trimmed, and removed before punctuation.
                             CleanupCase{"\u00a0hello\u00a0world\u00a0,\u00a0ok\u00a0", "Hello\u00a0world,\u00a0ok."},
                             CleanupCase{"\u2003um\u2003yes\u3000", "Yes."},
                             CleanupCase{"umé bien", "Umé bien."},  // a letter after "um" makes it a longer word
                             CleanupCase{"ummé", "Ummé."},
                             CleanupCase{"ß is sharp", "SS is sharp."},  // upper-casing may give two characters
                             CleanupCase{"élan vital", "Élan vital."},
                             CleanupCase{"hello. élan", "Hello. élan."},  // only ASCII letters start a sentence
                             CleanupCase{"привет мир", "Привет мир."}, CleanupCase{"नमस्ते um दोस्त", "नमस्ते दोस्त."},
                             CleanupCase{"它是好的。", "它是好的。"},
                             CleanupCase{"数字 ٣", "数字 ٣."}));  // an Arabic-Indic digit is numeric

// Eight threads each run the same cleanup 200 times. Each thread writes only its own slot of
// results, so the vector needs no lock.
TEST(Cleanup, IsSafeFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            for (int n = 0; n < 200; ++n) {
                results[i] = cleanup("um so i think , like, we should go");
            }
        });
    }
    // Join every thread before reading results, so every write has finished.
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& r : results) {
        EXPECT_EQ(r, "So I think we should go.");
    }
}
