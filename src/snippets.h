#pragma once

#include "config.h"

#include <span>
#include <string>
#include <string_view>

// Spoken shortcuts: a dictation that is nothing but a trigger phrase becomes the snippet's
// text; a trigger inside a longer dictation is replaced by it.
namespace corvane::snippets {

using config::SnippetEntry;

// The form in which a dictation and a trigger are compared: trimmed, stripped of ASCII
// punctuation at both ends, trimmed again and lower-cased.
std::string normalize(std::string_view text);

// The first snippet whose trigger matches the whole dictation gives its text alone; otherwise
// every trigger found in the text is replaced by its snippet's text, literally, snippet after
// snippet in list order.
std::string expand_snippets(std::string_view text, std::span<const SnippetEntry> snippets);

}  // namespace corvane::snippets
