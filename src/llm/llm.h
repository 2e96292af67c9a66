#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

// The language-model interface and the text tasks built on it: clean-up of a dictation,
// code-ready text, and rewriting a selection by a spoken instruction. Every task has a
// model-free fallback, so callers always get a text back within their time limit.
namespace corvane::llm {

// How a completion ended: at one of the model's end-of-generation tokens, or cut off because
// the token budget ran out (the text is then incomplete).
enum class StopReason { EndOfGeneration, Budget };

struct Completion {
    std::string text;
    StopReason stop = StopReason::EndOfGeneration;
};

// A text-completion backend, shared by reference counting between the slot that holds it and
// the requests that run on it.
class LlmBackend {
public:
    virtual ~LlmBackend() = default;

    // The backend's name for log lines.
    virtual std::string name() const = 0;
    // False once the backend can no longer serve requests.
    virtual bool healthy() const = 0;
    // One chat completion of a system and a user message, at most `max_tokens` new tokens.
    // `abandoned` is requested once the caller no longer waits for the answer: the request then
    // gives up (an error) before it starts, at its next token, or within a running decode, so
    // an abandoned request never keeps the model from the requests after it.
    virtual util::Result<Completion> complete(const std::string& system, const std::string& user,
                                              std::uint32_t max_tokens, std::stop_token abandoned) = 0;
};

// What the model is asked to do with a text.
struct LlmTask {
    struct Cleanup {
        std::string language;  // the dictation's language code
    };
    struct Code {};
    struct Instruction {
        std::string instruction;  // the spoken instruction
    };

    LlmTask(Cleanup task) : kind(std::move(task)) {}      // NOLINT(implicit)
    LlmTask(Code task) : kind(task) {}                    // NOLINT(implicit)
    LlmTask(Instruction task) : kind(std::move(task)) {}  // NOLINT(implicit)

    std::variant<Cleanup, Code, Instruction> kind;
};

// Which path produced a processed text.
enum class CleanupSource {
    Llm,    // the model's answer, trimmed
    Rules,  // the rule-based clean-up of the input (clean-up task only)
    Raw,    // the input unchanged (code and instruction tasks)
};

// Why a task's model-free result was used instead of the model's answer.
enum class Fallback {
    None,        // the model answered (CleanupSource::Llm)
    NoBackend,   // no model is loaded
    Unhealthy,   // the model can no longer serve requests
    Failed,      // the request failed or could not start
    TimedOut,    // no answer within the time limit
    CutOff,      // the answer ran out of token budget before it was finished
    Empty,       // the answer was empty
    Unfaithful,  // a clean-up that answered the dictation instead of cleaning it
};

struct Processed {
    std::string text;
    CleanupSource source;
    Fallback fallback = Fallback::None;
};

// The system prompt of a task.
std::string system_prompt(const LlmTask& task);

// Runs the task on the backend on a thread of its own and waits for it at most `limit`;
// falls back to the rule-based clean-up (clean-up) or the unchanged text (code, instruction)
// when there is no backend or it is unhealthy, too slow, failing, cut off, silent or, for a
// clean-up, unfaithful to the dictation. Never fails.
Processed process_with_fallback(std::shared_ptr<LlmBackend> backend, const LlmTask& task, const std::string& text,
                                std::chrono::nanoseconds limit);

// Guards against a model that answers a dictation instead of cleaning it: the output must not
// be much longer than the input, and at least 60 % of its words must come from the input.
bool output_is_faithful(std::string_view input, std::string_view output);

// The words of a text for the faithfulness check: lower-cased, split at every character that is
// neither alphabetic nor numeric, empty pieces dropped.
std::vector<std::string> words(std::string_view text);

// The token budget of a request: half a token per byte of input, between 256 and 2048.
std::uint32_t max_tokens_for(std::string_view text);

}  // namespace corvane::llm
