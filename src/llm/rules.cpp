/*
 * Cleans dictated text with a fixed chain of built-in regular expressions and a few character
 * checks, with no language model involved. cleanup trims the input, removes filler words, repairs
 * spacing and doubled punctuation, trims again, then fixes the lone "i" and lowercase sentence
 * starts. It then drops leading separators, capitalises the first character and adds a closing
 * full stop. Each pattern is a FixedRegex, a constant-initialised global whose compiled form is
 * built once, on first use, and shared by all later callers.
 */
#include "llm/rules.h"

#include "util/once_cell.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/thread.h"

namespace corvane::llm::rules {
namespace {

// A built-in expression, compiled the first time it is needed and then kept for the life of
// the process (never freed: other threads may still be cleaning up text while it ends).
class FixedRegex {
public:
    // constexpr, so the constinit globals below get no dynamic initialiser; only the pattern
    // pointer is stored until first use.
    constexpr explicit FixedRegex(const char* pattern) : pattern_(pattern) {}

    const util::Regex& operator*() const {
        return *cell_.get_or_init([this] { return compile(); });
    }
    const util::Regex* operator->() const { return &**this; }

private:
    const util::Regex* compile() const {
        auto compiled = util::Regex::compile(pattern_);
        if (!compiled.ok()) {
            // A built-in pattern that fails to compile throws ProgrammingError instead of
            // returning an error.
            throw util::ProgrammingError("built-in clean-up pattern does not compile: " + compiled.error().chain());
        }
        return new util::Regex(std::move(compiled).value());
    }

    const char* pattern_;
    mutable util::OnceCell<const util::Regex*> cell_;
};

constinit const FixedRegex FILLER_WORDS(R"((?i)\b(um+|uh+|uhm+|erm+|hmm+|mmm+)\b[,.]?\s*)");
constinit const FixedRegex COMMA_FILLER(R"((?i),\s*(like|ano)\s*,)");
constinit const FixedRegex MULTI_SPACE(R"([ \t]{2,})");
constinit const FixedRegex SPACE_BEFORE_PUNCT(R"(\s+([,.;:!?]))");
constinit const FixedRegex MISSING_SPACE_AFTER_PUNCT(R"(([,.;:!?])([A-Za-z]))");
constinit const FixedRegex DOUBLE_PUNCT(R"([,;]\s*([,.;]))");
constinit const FixedRegex LONE_I(R"(\bi\b)");
constinit const FixedRegex SENTENCE_START(R"((^|[.!?]\s+)([a-z]))");

std::string upper_case_sentence_starts(std::string_view text) {
    return SENTENCE_START->replace_all(text, [](const util::Match& m) {
        std::string out(m.group(1));
        // SENTENCE_START only captures an ASCII letter a–z, so shifting it by 'A' - 'a'
        // upper-cases it; for example ". so" becomes ". So".
        out += static_cast<char>(m.group(2)[0] - 'a' + 'A');
        return out;
    });
}

std::string_view strip_leading_separators(std::string_view text) {
    // For example ", ; hi" gives "hi"; a text made only of spaces, commas and semicolons gives an
    // empty view.
    const std::size_t first = text.find_first_not_of(" ,;");
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string capitalise_first(std::string_view text) {
    std::size_t end = 0;
    // next_char decodes one possibly multi-byte character and moves `end` past it, so only that
    // prefix is upper-cased.
    const char32_t first = util::next_char(text, end);
    if (!util::is_lowercase(first)) {
        return std::string(text);
    }
    return util::to_upper(text.substr(0, end)) + std::string(text.substr(end));
}

bool ends_in_letter_or_digit(std::string_view text) {
    const auto last = util::last_char(text);
    return last && (util::is_alphabetic(*last) || util::is_numeric(*last));
}

}  // namespace

std::string cleanup(std::string_view text) {
    const std::string_view trimmed = util::trim(text);
    if (trimmed.empty()) {
        return {};
    }
    std::string out = FILLER_WORDS->replace_all_literal(trimmed, "");
    out = COMMA_FILLER->replace_all_literal(out, " ");
    out = MULTI_SPACE->replace_all_literal(out, " ");
    // Removing space before punctuation comes before adding space after it, so ",to" preceded by a
    // space becomes ", to" rather than " , to".
    out = SPACE_BEFORE_PUNCT->replace_all_template(out, "$1");
    out = MISSING_SPACE_AFTER_PUNCT->replace_all_template(out, "$1 $2");
    out = DOUBLE_PUNCT->replace_all_template(out, "$1");
    out = std::string(util::trim(out));
    out = LONE_I->replace_all_literal(out, "I");
    out = upper_case_sentence_starts(out);

    // The replacements can leave a leading comma or semicolon, or nothing but separators; that
    // case returns the empty string.
    const std::string_view rest = strip_leading_separators(out);
    if (rest.empty()) {
        return {};
    }
    std::string result = capitalise_first(rest);
    // A text that already ends in punctuation, such as "Really?", gets no full stop.
    if (ends_in_letter_or_digit(result)) {
        result += '.';
    }
    return result;
}

}  // namespace corvane::llm::rules
