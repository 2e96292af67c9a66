#pragma once

#include "util/result.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

// Regular expressions on UTF-8 text (PCRE2 with Unicode properties: \w, \d, \s and case-less
// matching follow Unicode). `\b` and `\B` mean Unicode word boundaries in which combining marks
// count as word characters, so a word that ends in a vowel sign still matches as a whole word.
// Invalid UTF-8 in a subject never matches anything but does not stop the search elsewhere.
// A compiled Regex is immutable and may be used by any number of threads at once.
namespace corvane::util {

struct RegexOptions {
    bool case_insensitive = false;
    bool multi_line = false;  // ^ and $ also at line breaks
    bool dot_all = false;     // . also matches line breaks
};

// One match: byte offsets into the subject, which must outlive the Match.
class Match {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    Match(std::string_view subject, std::vector<std::size_t> offsets)
        : subject_(subject), offsets_(std::move(offsets)) {}

    std::size_t start() const { return offsets_[0]; }
    std::size_t end() const { return offsets_[1]; }
    std::string_view str() const { return group(0); }

    // Groups are numbered from 1; group 0 is the whole match.
    std::size_t group_count() const { return offsets_.size() / 2; }
    // False for a group that did not take part in the match (or does not exist).
    bool matched(std::size_t group) const { return group < group_count() && offsets_[2 * group] != npos; }
    // The group's text; empty when it did not take part.
    std::string_view group(std::size_t group) const {
        if (!matched(group)) return {};
        return subject_.substr(offsets_[2 * group], offsets_[2 * group + 1] - offsets_[2 * group]);
    }
    std::optional<std::pair<std::size_t, std::size_t>> span(std::size_t group) const {
        if (!matched(group)) return std::nullopt;
        return std::make_pair(offsets_[2 * group], offsets_[2 * group + 1]);
    }

private:
    std::string_view subject_;
    std::vector<std::size_t> offsets_;  // start and end per group; npos when unset
};

class Regex {
public:
    using Options = RegexOptions;

    // The error names the position and the reason ("regex error at offset 3: missing closing parenthesis").
    static Result<Regex> compile(std::string_view pattern, Options options = {});

    bool is_match(std::string_view text) const;
    // The leftmost match that starts at or after byte `start`; text before `start` still counts
    // for look-behind and \b.
    std::optional<Match> find(std::string_view text, std::size_t start = 0) const;
    // Every non-overlapping match, left to right; an empty match right where the previous
    // match ended is skipped.
    std::vector<Match> find_all(std::string_view text) const;

    // Replaces every match (as find_all finds them) by `replacement`, taken literally ("$1" stays "$1").
    std::string replace_all_literal(std::string_view text, std::string_view replacement) const;
    // Replaces every match by `tmpl`, in which
    //   $1, ${1}             the text of group 1 (any group number; empty when it did not take part),
    //   $name, ${name}       the text of a named group,
    //   ${1:upper}, ${1:lower}  the group's text in upper or lower case (full Unicode mapping),
    //   $$                   a literal "$".
    // A "$" that starts none of these is kept as it is.
    std::string replace_all_template(std::string_view text, std::string_view tmpl) const;
    std::string replace_all(std::string_view text, const std::function<std::string(const Match&)>& replacer) const;

    const std::string& pattern() const { return pattern_; }
    // Number of capturing groups (not counting group 0).
    std::size_t capture_count() const { return capture_count_; }
    // Number of a named group, if the pattern has it.
    std::optional<std::size_t> group_number(std::string_view name) const;

private:
    Regex(std::shared_ptr<pcre2_real_code_8> code, std::string pattern, std::size_t capture_count)
        : code_(std::move(code)), pattern_(std::move(pattern)), capture_count_(capture_count) {}

    // Walks every match and hands its group offsets to `on_match`.
    template <class OnMatch>
    void for_each_match(std::string_view text, OnMatch&& on_match) const;
    bool search(std::string_view text, std::size_t start, std::vector<std::size_t>& offsets) const;

    std::shared_ptr<pcre2_real_code_8> code_;
    std::string pattern_;
    std::size_t capture_count_ = 0;
};

// Escapes a literal for use in a pattern: a backslash before every ASCII character that is not
// a letter or a digit (never \Q...\E, which a rewrite or a later edit of the pattern could break).
std::string escape(std::string_view literal);

// The pattern as handed to PCRE2: \b and \B outside character classes and \Q...\E sections
// become the mark-aware word boundary assertions.
std::string rewrite_word_boundaries(std::string_view pattern);

}  // namespace corvane::util
