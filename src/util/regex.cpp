// Runs PCRE2 in its 8-bit UTF mode; the width define must come before pcre2.h, which selects the
// 8-bit API from it. `compile` first rewrites \b and \B into mark-aware lookaround assertions,
// then compiles with Unicode properties and with tolerance of invalid UTF-8 subjects, and tries
// JIT. Every search goes through `search`, which matches with a per-thread match data block and
// copies the group offsets into a vector, with unset groups as Match::npos. `for_each_match` calls
// `search` from left to right and serves find_all and all three replace functions, so they share
// one set of matches and one rule for empty matches.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.h"

#include "util/text.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>

namespace corvane::util {
namespace {

// Word characters for \b and \B: PCRE2's Unicode \w (letters, numbers, "_") plus every mark,
// so that vowel signs and other combining marks never split a word.
constexpr std::string_view kWordBoundary = "(?:(?<=[\\w\\p{M}])(?![\\w\\p{M}])|(?<![\\w\\p{M}])(?=[\\w\\p{M}]))";
// The complement of kWordBoundary: both sides are word characters or neither is, so in "ab" the
// position between the letters matches \B.
constexpr std::string_view kNotWordBoundary = "(?:(?<=[\\w\\p{M}])(?=[\\w\\p{M}])|(?<![\\w\\p{M}])(?![\\w\\p{M}]))";

// ASCII only: bytes 0x80 and above are never counted as letters or digits here, which keeps escape
// from touching UTF-8 sequences.
bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One match data block per thread, grown on demand. Offsets are copied out right after each
// match, so a replacer callback that runs another expression on the same thread is safe.
class ThreadMatchData {
public:
    ThreadMatchData() = default;
    ThreadMatchData(const ThreadMatchData&) = delete;
    ThreadMatchData& operator=(const ThreadMatchData&) = delete;
    ~ThreadMatchData() {
        if (data_ != nullptr) pcre2_match_data_free(data_);
    }

    // A new block is made only when the cached one holds fewer pairs than asked; a larger block
    // also serves patterns with fewer groups, because search reads only the pairs it asked for.
    pcre2_match_data* get(std::uint32_t pairs) {
        if (data_ == nullptr || pairs_ < pairs) {
            if (data_ != nullptr) pcre2_match_data_free(data_);
            data_ = pcre2_match_data_create(pairs, nullptr);
            pairs_ = pairs;
        }
        return data_;
    }

private:
    pcre2_match_data* data_ = nullptr;
    // How many pairs the current block was created for.
    std::uint32_t pairs_ = 0;
};

// thread_local gives each thread its own block, freed by the destructor at thread exit, so threads
// searching one Regex at once never share a block.
pcre2_match_data* thread_match_data(std::uint32_t pairs) {
    thread_local ThreadMatchData cache;
    return cache.get(pairs);
}

// Asks PCRE2 for the text of an error code; a negative length means no message was produced, and
// the bare number is reported instead.
std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) return fmt::format("error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Start of the character after the one at `pos`; invalid bytes count one by one.
std::size_t next_boundary(std::string_view text, std::size_t pos) {
    // Always steps over at least one byte, then over any continuation bytes: at 0 in "é" (C3 A9)
    // the result is 2.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

// Characters allowed in template group names and numbers: ASCII letters, digits and "_".
bool is_name_char(char c) { return c == '_' || is_ascii_alnum(static_cast<unsigned char>(c)); }

// A replacement template, parsed once per replace call.
struct TemplatePart {
    enum class Case { Keep, Upper, Lower };
    std::string literal;               // used when group is unset
    std::optional<std::size_t> group;  // a group reference (npos: unknown name, yields nothing)
    // Applies only to group parts; literal parts are copied as they are.
    Case letter_case = Case::Keep;
};

}  // namespace

// Each ASCII punctuation or space byte gains a backslash ("a.b" becomes "a\.b"); the reserve
// covers the worst case of one backslash per byte.
std::string escape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80 && !is_ascii_alnum(b)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// A single pass that copies the pattern unchanged except for \b and \B outside classes, \Q
// sections and comments. Every escape is copied as a whole, so an escaped backslash followed by
// "b" is never taken for \b. Example: \bcat\b becomes kWordBoundary, "cat", kWordBoundary. Inside
// a class \b keeps its PCRE2 meaning.
std::string rewrite_word_boundaries(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    bool in_class = false;
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\') {
            // A lone trailing backslash is passed on as it is, so PCRE2 reports the error.
            if (i + 1 >= p.size()) {
                out.push_back(c);
                break;
            }
            const char d = p[i + 1];
            // Copied whole so a \b inside stays literal; an unterminated \Q runs to the end of the
            // pattern.
            if (d == 'Q') {  // literal section up to \E (or the end)
                const auto end = p.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
                out.append(p.substr(i, stop - i));
                i = stop;
                continue;
            }
            if (!in_class && (d == 'b' || d == 'B')) {
                out.append(d == 'b' ? kWordBoundary : kNotWordBoundary);
                i += 2;
                continue;
            }
            const std::size_t length = (d == 'c' && i + 2 < p.size()) ? 3 : 2;  // \cX takes one more
            out.append(p.substr(i, length));
            i += length;
            continue;
        }
        if (in_class) {
            // A POSIX class is copied whole so its "]" does not end the enclosing class: in
            // [[:alpha:]\b] the \b stays inside the class.
            if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // [:alpha:]
                const auto end = p.find(":]", i + 2);
                if (end != std::string_view::npos) {
                    out.append(p.substr(i, end + 2 - i));
                    i = end + 2;
                    continue;
                }
            }
            // Only this unescaped "]" ends a class; escaped ones were copied as escapes above.
            if (c == ']') in_class = false;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out.push_back(c);
            ++i;
            if (i < p.size() && p[i] == '^') out.push_back(p[i++]);
            // After "[" or "[^" a "]" is a member, so []b] stays one class and its second "]"
            // closes it.
            if (i < p.size() && p[i] == ']') out.push_back(p[i++]);  // a leading ] is literal
            continue;
        }
        // A comment runs to its first ")", and its text, including any \b, is copied as it is.
        if (c == '(' && p.substr(i, 3) == "(?#") {  // comment up to the next )
            const auto end = p.find(')', i);
            const std::size_t stop = end == std::string_view::npos ? p.size() : end + 1;
            out.append(p.substr(i, stop - i));
            i = stop;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

Result<Regex> Regex::compile(std::string_view pattern, Options options) {
    // pattern_ keeps the caller's text, while PCRE2 compiles the rewritten one.
    const std::string rewritten = rewrite_word_boundaries(pattern);
    // UTF reads pattern and subject as UTF-8, UCP makes \w, \d, \s and caseless matching follow
    // Unicode, MATCH_INVALID_UTF lets subjects with invalid UTF-8 be searched, and
    // NEVER_BACKSLASH_C rejects \C, which could stop inside a character.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
    if (options.case_insensitive) flags |= PCRE2_CASELESS;
    if (options.multi_line) flags |= PCRE2_MULTILINE;
    if (options.dot_all) flags |= PCRE2_DOTALL;

    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(), flags,
                                    &error_code, &error_offset, nullptr);
    if (raw == nullptr) {
        // Offsets into a rewritten pattern would mislead, so they are given only when it is unchanged.
        if (rewritten == pattern) {
            return Error(fmt::format("regex error at offset {}: {}", error_offset, pcre2_message(error_code)));
        }
        return Error(fmt::format("regex error: {}", pcre2_message(error_code)));
    }
    // The code is freed by pcre2_code_free when the last Regex copy sharing it is gone.
    std::shared_ptr<pcre2_code> code(raw, pcre2_code_free);
    ignore(pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE), "the interpreter remains where JIT is unavailable");

    std::uint32_t captures = 0;
    // Does not count group 0; search adds one to size the match data.
    pcre2_pattern_info(code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
    return Regex(std::move(code), std::string(pattern), captures);
}

// One offset pair per group plus group 0. Example: "(a)(b)?" has 2 captures, so 3 pairs; on "a"
// offsets becomes 0,1,0,1,npos,npos. Passing start as PCRE2's start offset, not slicing the text,
// keeps earlier text visible to look-behind.
bool Regex::search(std::string_view text, std::size_t start, std::vector<std::size_t>& offsets) const {
    const auto pairs = static_cast<std::uint32_t>(capture_count_ + 1);
    pcre2_match_data* data = thread_match_data(pairs);
    const int rc =
        pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data, nullptr);
    // No match, and also the resource limits of pathological patterns: both read as "no match".
    if (rc < 0) return false;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    // The resize reuses the caller's vector, so a match loop does not allocate per match.
    offsets.resize(2 * pairs);
    for (std::size_t k = 0; k < 2 * pairs; ++k) {
        offsets[k] = ovector[k] == PCRE2_UNSET ? Match::npos : ovector[k];
    }
    return true;
}

// Example with "a*" on "ba": an empty match at 0 is reported; the next search at 0 finds it again,
// so pos steps to 1; "a" at 1..2 is reported; the empty match at 2 touches the last end and the
// text is used up, so the loop stops. Matches: 0..0 and 1..2.
template <class OnMatch>
void Regex::for_each_match(std::string_view text, OnMatch&& on_match) const {
    std::vector<std::size_t> offsets;
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    while (pos <= text.size() && search(text, pos, offsets)) {
        const std::size_t start = offsets[0];
        const std::size_t end = offsets[1];
        if (start == end && last_end == start) {
            // At the end of the text there is no character left to step over.
            if (start >= text.size()) break;
            // Steps a whole character, so the next search never starts inside a UTF-8 sequence.
            pos = next_boundary(text, start);
            continue;
        }
        on_match(offsets);
        last_end = end;
        pos = end;
    }
}

bool Regex::is_match(std::string_view text) const {
    std::vector<std::size_t> offsets;
    return search(text, 0, offsets);
}

// A start beyond the text yields no match without calling PCRE2.
std::optional<Match> Regex::find(std::string_view text, std::size_t start) const {
    std::vector<std::size_t> offsets;
    if (start > text.size() || !search(text, start, offsets)) return std::nullopt;
    return Match(text, std::move(offsets));
}

// Each Match keeps a view of text, so the results must not outlive it.
std::vector<Match> Regex::find_all(std::string_view text) const {
    std::vector<Match> matches;
    for_each_match(text, [&](const std::vector<std::size_t>& offsets) { matches.emplace_back(text, offsets); });
    return matches;
}

// copied marks the end of the last match; the gap before each match goes out unchanged, then the
// replacement. Example: "a" in "banana" with "o" gives "bonono".
std::string Regex::replace_all_literal(std::string_view text, std::string_view replacement) const {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for_each_match(text, [&](const std::vector<std::size_t>& offsets) {
        out.append(text.substr(copied, offsets[0] - copied));
        out.append(replacement);
        copied = offsets[1];
    });
    out.append(text.substr(copied));
    return out;
}

// The template is parsed into parts once, before any match, and the parts are filled from each
// match in turn.
std::string Regex::replace_all_template(std::string_view text, std::string_view tmpl) const {
    std::vector<TemplatePart> parts;
    // Appends to the last part when it is literal, so a run of literal characters forms one part.
    auto literal = [&]() -> std::string& {
        if (parts.empty() || parts.back().group) parts.emplace_back();
        return parts.back().literal;
    };
    // An all-digit name is a group number; digits stop accumulating once the number exceeds
    // 100000, so a long number cannot overflow, and a number past the last group yields empty text
    // through Match::group. An unknown name becomes npos, which Match::matched rejects.
    auto group_ref = [&](std::string_view name, TemplatePart::Case letter_case) {
        TemplatePart part;
        const bool numeric = name.find_first_not_of("0123456789") == std::string_view::npos;
        if (numeric) {
            std::size_t number = 0;
            for (char c : name) number = number > 100000 ? number : number * 10 + static_cast<std::size_t>(c - '0');
            part.group = number;
        } else {
            part.group = group_number(name).value_or(Match::npos);
        }
        part.letter_case = letter_case;
        parts.push_back(std::move(part));
    };

    std::size_t i = 0;
    while (i < tmpl.size()) {
        // A "$" at the very end is literal.
        if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
            literal().push_back(tmpl[i++]);
            continue;
        }
        if (tmpl[i + 1] == '$') {
            literal().push_back('$');
            i += 2;
            continue;
        }
        // Example: "${2:upper}" inserts group 2 in upper case. With an unknown modifier, an empty
        // or invalid name, or no closing brace, only the "$" is emitted and scanning resumes at
        // the next character.
        if (tmpl[i + 1] == '{') {
            const auto close = tmpl.find('}', i + 2);
            if (close != std::string_view::npos) {
                std::string_view inside = tmpl.substr(i + 2, close - i - 2);
                auto letter_case = TemplatePart::Case::Keep;
                if (const auto colon = inside.find(':'); colon != std::string_view::npos) {
                    const std::string_view modifier = inside.substr(colon + 1);
                    letter_case = modifier == "upper"   ? TemplatePart::Case::Upper
                                  : modifier == "lower" ? TemplatePart::Case::Lower
                                                        : letter_case;
                    if (letter_case == TemplatePart::Case::Keep)
                        inside = {};  // unknown modifier
                    else
                        inside = inside.substr(0, colon);
                }
                if (!inside.empty() && std::all_of(inside.begin(), inside.end(), is_name_char)) {
                    group_ref(inside, letter_case);
                    i = close + 1;
                    continue;
                }
            }
            literal().push_back(tmpl[i++]);
            continue;
        }
        // The bare form takes the longest run of name characters: "$1a" refers to a group named
        // "1a", not group 1, and yields empty text unless such a name exists; "${1}a" separates
        // them.
        std::size_t end = i + 1;
        while (end < tmpl.size() && is_name_char(tmpl[end])) ++end;
        // A "$" followed by a character that cannot start a name, as in "$-", is literal.
        if (end == i + 1) {
            literal().push_back(tmpl[i++]);
            continue;
        }
        group_ref(tmpl.substr(i + 1, end - i - 1), TemplatePart::Case::Keep);
        i = end;
    }

    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for_each_match(text, [&](const std::vector<std::size_t>& offsets) {
        out.append(text.substr(copied, offsets[0] - copied));
        const Match match(text, offsets);
        for (const TemplatePart& part : parts) {
            if (!part.group) {
                out.append(part.literal);
            } else if (part.letter_case == TemplatePart::Case::Upper) {
                out.append(to_upper(match.group(*part.group)));
            } else if (part.letter_case == TemplatePart::Case::Lower) {
                out.append(to_lower(match.group(*part.group)));
            } else {
                out.append(match.group(*part.group));
            }
        }
        copied = offsets[1];
    });
    out.append(text.substr(copied));
    return out;
}

// The replacer's string is appended as it is; it is never read as a template.
std::string Regex::replace_all(std::string_view text, const std::function<std::string(const Match&)>& replacer) const {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for_each_match(text, [&](const std::vector<std::size_t>& offsets) {
        out.append(text.substr(copied, offsets[0] - copied));
        copied = offsets[1];
        out.append(replacer(Match(text, offsets)));
    });
    out.append(text.substr(copied));
    return out;
}

// PCRE2 wants a zero-terminated name, hence the copy; a negative number means the pattern has no
// group of that name.
std::optional<std::size_t> Regex::group_number(std::string_view name) const {
    const std::string terminated(name);
    const int number = pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
    if (number < 0) return std::nullopt;
    return static_cast<std::size_t>(number);
}

}  // namespace corvane::util
