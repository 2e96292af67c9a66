#pragma once

#include <string>
#include <string_view>

// Clean-up of a dictated text without a language model: filler words, spacing around
// punctuation, the lone pronoun "I", sentence starts and a closing full stop.
namespace corvane::llm::rules {

// A pure function of its input; safe to call from any number of threads. An input that holds
// nothing but filler words and white space gives the empty string.
std::string cleanup(std::string_view text);

}  // namespace corvane::llm::rules
