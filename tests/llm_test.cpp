/*
 * Tests the LLM task layer: the system prompt each task kind builds, the token budget derived from
 * the input's size, the word-overlap check that rejects answers not matching the dictation, and
 * process_with_fallback. process_with_fallback asks a backend and falls back when the backend is
 * missing, unhealthy, empty, unfaithful, failing, cut off or too slow. A FakeLlm serves scripted
 * answers and records each call, and LogCapture collects the warnings the fallback writes. As
 * all_tasks pairs them, Cleanup falls back to rules::cleanup, while Code and Instruction fall back
 * to the raw text.
 */
#include "llm/llm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_llm.h"
#include "fakes/log_capture.h"
#include "llm/rules.h"
#include "util/thread.h"

namespace corvane::llm {
namespace {

using namespace std::chrono_literals;
using testing::FakeLlm;

// Shared dictation for the fallback tests. It is a question, so an answer that replies to it
// instead of cleaning it is easy to script.
const std::string kDictation = "so what time is the meeting";

// Runs `fn` and returns the log lines it wrote at warn level and above, joined.
template <typename F>
std::string logged_by(F&& fn) {
    // Capturing starts at warn level, so info and debug lines written during fn never reach the
    // result.
    testing::LogCapture log("warn");
    fn();
    std::string out;
    for (const auto& line : log.lines()) out += line + "\n";
    return out;
}

// True when `log` holds exactly this warning of the task layer: level, target and whole message.
bool warned(const std::string& log, std::string_view message) {
    // The message must fill the whole rest of the line after the prefix's closing bracket, so a
    // longer message that only starts with it does not match.
    const std::string line = "] " + std::string(message) + "\n";
    // Every occurrence is tried, because an earlier match may carry another level or target.
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        // The line holding the match starts just after the previous newline, or at the start of
        // the log when there is none.
        const std::size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        std::string prefix = log.substr(start, at - start);  // "WARN  corvane_lib::llm"
        // Runs of spaces are collapsed so that a padded level column compares equal to the
        // single-space form.
        prefix.erase(std::unique(prefix.begin(), prefix.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                     prefix.end());
        if (prefix == "WARN corvane_lib::llm") return true;
    }
    return false;
}

// Counts newline-separated lines: text without any newline, the empty string included, is one
// line.
std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Only the exact code "tl" selects the Tagalog note. "en", "auto", "fil", upper-case "TL" and the
// empty string all get the code-switching note placed just before the "Keep EVERY" sentence.
TEST(SystemPrompt, CleanupPicksTheLanguageNote) {
    const std::string tagalog = " The text may be Tagalog or Taglish; keep the speaker's language mix.";
    const std::string other = " Keep the original language; the speaker may code-switch between English and Tagalog.";
    for (const char* language : {"en", "auto", "fil", "TL", ""}) {
        const auto prompt = system_prompt(LlmTask::Cleanup{language});
        EXPECT_NE(prompt.find(other + " Keep EVERY other word"), std::string::npos) << language;
        EXPECT_EQ(prompt.find(tagalog), std::string::npos) << language;
    }
    const auto prompt = system_prompt(LlmTask::Cleanup{"tl"});
    // The Tagalog note follows the correction example directly, and the whole prompt is nine lines
    // ending in the reply-only instruction.
    EXPECT_NE(prompt.find("(\"no wait, I mean X\" \u2192 keep only X)." + tagalog + " Keep EVERY"), std::string::npos);
    EXPECT_EQ(count_lines(prompt), 9u);
    EXPECT_TRUE(prompt.ends_with("\nReply with ONLY the cleaned text \u2014 no preamble, no quotes, no explanations."));
}

TEST(SystemPrompt, InstructionIsQuotedAndCodeIsFixed) {
    // The instruction is wrapped in quotes as given, and quotes inside it are not escaped.
    EXPECT_EQ(system_prompt(LlmTask::Instruction{"make it \"formal\""}),
              "Rewrite the user's text according to this instruction: \"make it \"formal\"\". "
              "Reply with ONLY the rewritten text \u2014 no preamble, no quotes, no explanations.");
    // The Code prompt is fixed and does not depend on any setting; it is a single line.
    const auto code = system_prompt(LlmTask::Code{});
    EXPECT_TRUE(code.starts_with("You convert dictated speech into code-ready text"));
    EXPECT_EQ(count_lines(code), 1u);
}

// The budget is bytes / 2, clamped to 256..2048. For example, 513 bytes gives 256 by integer
// division, 514 gives 257, 1000 gives 500, and 4097 still gives 2048.
TEST(MaxTokens, HalfATokenPerByteBetween256And2048) {
    const struct {
        std::size_t bytes;
        std::uint32_t tokens;
    } cases[] = {{0, 256}, {100, 256}, {513, 256}, {514, 257}, {1000, 500}, {4096, 2048}, {4097, 2048}, {10000, 2048}};
    for (const auto& c : cases) {
        EXPECT_EQ(max_tokens_for(std::string(c.bytes, 'a')), c.tokens) << c.bytes;
    }
}

// Words are lower-cased and split at any non-alphanumeric character, apostrophes, colons and
// underscores included. A vulgar fraction counts as alphanumeric and stays a word.
TEST(Words, LowerCasedAndSplitAtEveryNonAlphanumeric) {
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"So what time, is THE meeting?", {"so", "what", "time", "is", "the", "meeting"}},
        {"don't  stop at 10:30", {"don", "t", "stop", "at", "10", "30"}},
        {"STRASSE Äpfel \u00bd", {"strasse", "äpfel", "\u00bd"}},
        {"snake_case", {"snake", "case"}},
        {"  ... !! ", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(words(c.text), c.words) << c.text;
}

// The share of answer words found in the input decides the result: 3 of 5 passes, while 2 of 4
// fails. A one-word input allows at most five answer words. An empty answer, or an input with no
// words, is never faithful.
TEST(OutputIsFaithful, Table) {
    const struct {
        const char* input;
        const char* output;
        bool faithful;
    } cases[] = {
        {"so what time is the meeting", "The meeting is at ten.", true},  // 3 of 5 kept
        {"so what time is the meeting", "It starts at ten.", false},      // 0 of 4
        {"so what time is the meeting", "What time is the meeting?", true},
        {"hello", "hello hello hello hello", true},               // 4 words ≤ 1 + 0 + 4
        {"hello", "hello hello hello hello hello", true},         // 5 ≤ 5
        {"hello", "hello hello hello hello hello hello", false},  // 6 > 5
        {"HELLO World", "hello, world.", true},
        {"one two three four", "one two five six", false},  // 2 of 4 = 0.5
        {"hello", "", false},
        {"hello", " ?! ", false},
        {"", "hello", false},  // no input words
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_is_faithful(c.input, c.output), c.faithful) << c.input << " → " << c.output;
    }
}

// Pairs a task with the source that process_with_fallback reports when it cannot use the model's
// answer.
struct TaskCase {
    LlmTask task;
    CleanupSource fallback_source;
};

std::vector<TaskCase> all_tasks() {
    return {{LlmTask::Cleanup{"en"}, CleanupSource::Rules},
            {LlmTask::Code{}, CleanupSource::Raw},
            {LlmTask::Instruction{"shorter"}, CleanupSource::Raw}};
}

// A Rules source expects rules::cleanup of the dictation; a Raw source expects the dictation
// unchanged.
std::string fallback_text(const TaskCase& c, const std::string& text) {
    return c.fallback_source == CleanupSource::Rules ? rules::cleanup(text) : text;
}

// A null backend falls back without writing any warning.
TEST(ProcessWithFallback, NoBackendFallsBackSilently) {
    for (const auto& c : all_tasks()) {
        Processed result;
        const auto log = logged_by([&] { result = process_with_fallback(nullptr, c.task, kDictation, 6s); });
        EXPECT_EQ(result.source, c.fallback_source);
        EXPECT_EQ(result.text, fallback_text(c, kDictation));
        EXPECT_EQ(log, "");
    }
}

// An unhealthy backend is skipped before any request, which the empty call list confirms.
TEST(ProcessWithFallback, UnhealthyBackendIsNotAsked) {
    auto backend = std::make_shared<FakeLlm>(FakeLlm::answer("What time is the meeting?"));
    backend->set_healthy(false);
    Processed result;
    const auto log =
        logged_by([&] { result = process_with_fallback(backend, LlmTask::Cleanup{"en"}, kDictation, 6s); });
    EXPECT_EQ(result.source, CleanupSource::Rules);
    EXPECT_TRUE(warned(log, "LLM fake-llm unhealthy; falling back to rules"));
    EXPECT_TRUE(backend->calls().empty());
}

// The answer is trimmed of surrounding white space. The 1000-byte input shows that max_tokens
// comes from max_tokens_for (500 here) and that the user message is the text unchanged.
TEST(ProcessWithFallback, AcceptedAnswerIsTrimmed) {
    auto backend = std::make_shared<FakeLlm>(FakeLlm::answer("  What time is the meeting?\n"));
    const std::string text(1000, 'x');
    const auto result = process_with_fallback(backend, LlmTask::Code{}, text, 6s);
    EXPECT_EQ(result.source, CleanupSource::Llm);
    EXPECT_EQ(result.text, "What time is the meeting?");
    const auto calls = backend->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].system, system_prompt(LlmTask::Code{}));
    EXPECT_EQ(calls[0].user, text);
    EXPECT_EQ(calls[0].max_tokens, 500u);
}

TEST(ProcessWithFallback, TagalogCleanupAsksWithTheTagalogPrompt) {
    auto backend = std::make_shared<FakeLlm>(FakeLlm::answer("Kumain ka na ba?"));
    const auto result = process_with_fallback(backend, LlmTask::Cleanup{"tl"}, "kumain ka na ba", 6s);
    EXPECT_EQ(result.source, CleanupSource::Llm);
    ASSERT_EQ(backend->calls().size(), 1u);
    EXPECT_EQ(backend->calls()[0].system, system_prompt(LlmTask::Cleanup{"tl"}));
}

// An answer of white space only counts as empty for every task kind.
TEST(ProcessWithFallback, EmptyAnswerFallsBackForEveryTask) {
    for (const auto& c : all_tasks()) {
        auto backend = std::make_shared<FakeLlm>(FakeLlm::answer(" \n\t "));
        Processed result;
        const auto log = logged_by([&] { result = process_with_fallback(backend, c.task, kDictation, 6s); });
        EXPECT_EQ(result.source, c.fallback_source);
        EXPECT_EQ(result.text, fallback_text(c, kDictation));
        EXPECT_TRUE(warned(log, "LLM fake-llm returned empty output"));
    }
}

// The same off-topic answer is rejected for Cleanup but accepted unchanged for Code and
// Instruction.
TEST(ProcessWithFallback, OnlyCleanupIsCheckedForFaithfulness) {
    auto backend = std::make_shared<FakeLlm>(FakeLlm::answer("It starts at ten."));
    Processed cleanup;
    const auto log =
        logged_by([&] { cleanup = process_with_fallback(backend, LlmTask::Cleanup{"en"}, kDictation, 6s); });
    EXPECT_EQ(cleanup.source, CleanupSource::Rules);
    EXPECT_EQ(cleanup.text, rules::cleanup(kDictation));
    EXPECT_TRUE(warned(log,
                       "LLM fake-llm output rejected as unfaithful to the dictation (answered "
                       "instead of cleaning?); using rules"));

    for (const LlmTask& task : {LlmTask(LlmTask::Code{}), LlmTask(LlmTask::Instruction{"answer"})}) {
        const auto result = process_with_fallback(backend, task, kDictation, 6s);
        EXPECT_EQ(result.source, CleanupSource::Llm);
        EXPECT_EQ(result.text, "It starts at ten.");
    }
}

// The warning prints the error's whole chain, each cause joined with ": ".
TEST(ProcessWithFallback, FailureIsLoggedWithItsCauses) {
    auto backend = std::make_shared<FakeLlm>(
        [](const FakeLlm::Call&) -> util::Result<Completion> { return util::Error("outer", util::Error("inner")); });
    Processed result;
    const auto log =
        logged_by([&] { result = process_with_fallback(backend, LlmTask::Instruction{"x"}, "selected", 20s); });
    EXPECT_EQ(result.source, CleanupSource::Raw);
    EXPECT_EQ(result.text, "selected");
    EXPECT_TRUE(warned(log, "LLM fake-llm failed: outer: inner"));
}

// An answer stopped by the token budget counts as a failure. The 256 in the message is the budget
// max_tokens_for gives kDictation's short length.
TEST(ProcessWithFallback, OutputCutOffByTheBudgetIsAFailure) {
    auto backend = std::make_shared<FakeLlm>([](const FakeLlm::Call&) -> util::Result<Completion> {
        return Completion{"Dear Sir or Madam, I am writing to", StopReason::Budget};
    });
    for (const auto& c : all_tasks()) {
        Processed result;
        const auto log = logged_by([&] { result = process_with_fallback(backend, c.task, kDictation, 6s); });
        EXPECT_EQ(result.source, c.fallback_source);
        EXPECT_EQ(result.text, fallback_text(c, kDictation));
        EXPECT_TRUE(warned(log, "LLM fake-llm failed: output cut off at the 256-token budget"));
    }
}

// The caller waits only 20 ms, returns the rules fallback and leaves the request running. Once
// released, that request is marked abandoned, and the backend is freed after its thread ends.
TEST(ProcessWithFallback, SlowModelIsAbandonedAtTheLimitAndItsAnswerDropped) {
    auto backend = std::make_shared<FakeLlm>(FakeLlm::answer("What time is the meeting?"));
    backend->hold();  // the model answers only after the caller has given up
    Processed result;
    const auto log =
        logged_by([&] { result = process_with_fallback(backend, LlmTask::Cleanup{"en"}, kDictation, 20ms); });
    EXPECT_EQ(result.source, CleanupSource::Rules);
    EXPECT_EQ(result.text, rules::cleanup(kDictation));
    EXPECT_TRUE(warned(log, "LLM fake-llm exceeded 20ms budget"));

    // The weak pointer shows whether anything still owns the backend after the test drops its own
    // reference.
    std::weak_ptr<FakeLlm> weak = backend;
    backend->release();
    // Waits for the one held call to finish before the calls are read, so its abandoned flag is
    // settled.
    backend->wait_finished(1);
    const auto calls = backend->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].abandoned_at_end);  // so the model knows nobody waits any more
    // Dropping the test's reference leaves the request thread as the only possible owner.
    backend.reset();
    // The request thread lets go of the model once its dropped answer is done.
    EXPECT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(weak.expired());
}

// An exception inside the request ends its thread with no result. The caller reports this as
// exceeding the limit, even under a one-hour limit, and the exception does not reach the test.
TEST(ProcessWithFallback, RequestThreadEndingWithoutAnAnswerCountsAsTooSlow) {
    auto backend = std::make_shared<FakeLlm>(
        [](const FakeLlm::Call&) -> util::Result<Completion> { throw std::runtime_error("backend fault"); });
    Processed result;
    const auto log = logged_by([&] { result = process_with_fallback(backend, LlmTask::Code{}, "x = 1", 3600s); });
    EXPECT_EQ(result.source, CleanupSource::Raw);
    EXPECT_TRUE(warned(log, "LLM fake-llm exceeded 3600s budget"));
}

// Even with the largest representable limit, the model's answer is still used, so such a limit is
// not treated as already expired.
TEST(ProcessWithFallback, LimitBeyondAnyDeadlineWaitsForTheAnswer) {
    auto backend = std::make_shared<FakeLlm>(FakeLlm::answer("done"));
    const auto result = process_with_fallback(backend, LlmTask::Code{}, "x", std::chrono::nanoseconds::max());
    EXPECT_EQ(result.source, CleanupSource::Llm);
    EXPECT_EQ(result.text, "done");
}

}  // namespace
}  // namespace corvane::llm
