/*
 * Turns spoken shortcuts into text: a dictation that normalises to a trigger becomes that
 * snippet's text, otherwise each trigger found on word boundaries is replaced, snippet after
 * snippet.
 */
#include "snippets.h"

#include "hotwords.h"
#include "util/regex.h"
#include "util/text.h"

namespace corvane::snippets {
namespace {

// Covers printable ASCII other than space, digits and letters; bytes of non-ASCII UTF-8 text never
// match.
bool is_ascii_punctuation(char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Only the ends are stripped, so "sign off!" becomes "sign off" while inner punctuation stays.
std::string_view strip_ascii_punctuation(std::string_view text) {
    while (!text.empty() && is_ascii_punctuation(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_punctuation(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string normalize(std::string_view text) {
    return util::to_lower(util::trim(strip_ascii_punctuation(util::trim(text))));
}

std::string expand_snippets(std::string_view text, std::span<const SnippetEntry> snippets) {
    const std::string whole = normalize(text);
    for (const auto& snippet : snippets) {
        // Blank triggers are skipped, so an empty dictation never matches one.
        if (!util::trim(snippet.trigger).empty() && normalize(snippet.trigger) == whole) {
            return snippet.text;
        }
    }

    // Replacements chain: a later trigger is also found inside text an earlier snippet inserted.
    std::string out(text);
    for (const auto& snippet : snippets) {
        const std::string_view trigger = util::trim(snippet.trigger);
        if (trigger.empty()) {
            continue;
        }
        const auto regex = util::Regex::compile(hotwords::word_bounded(trigger));
        // A trigger whose pattern fails to compile is skipped; the other snippets still apply.
        if (!regex.ok()) {
            continue;
        }
        out = regex->replace_all_literal(out, snippet.text);
    }
    return out;
}

}  // namespace corvane::snippets
