#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Unicode helpers over UTF-8 text. Character properties and case mapping come from ICU.
// Decoding is lossy everywhere: each maximal invalid subpart of a byte sequence (as the Unicode
// standard and the WHATWG encoding standard define it) reads as one U+FFFD.
namespace corvane::util {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// True when the texts are equal once ASCII letters are folded to lower case (other bytes compare
// as they are; no locale is consulted). Thread-safe.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Decodes the character at byte offset `pos` (which must be < s.size()) and moves `pos` past it.
char32_t next_char(std::string_view s, std::size_t& pos);

// Calls f(c) or f(c, byte_offset) for every character of `s`, in order.
template <class F>
void for_each_char(std::string_view s, F&& f) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        const char32_t c = next_char(s, pos);
        if constexpr (std::is_invocable_v<F&, char32_t, std::size_t>) {
            f(c, start);
        } else {
            f(c);
        }
    }
}

std::vector<char32_t> decode(std::string_view s);
std::size_t char_count(std::string_view s);
std::optional<char32_t> first_char(std::string_view s);
std::optional<char32_t> last_char(std::string_view s);

// Appends the UTF-8 form of `c`; surrogates and values beyond U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(std::u32string_view chars);

bool is_white_space(char32_t c);   // Unicode White_Space
bool is_alphabetic(char32_t c);    // Unicode Alphabetic
bool is_numeric(char32_t c);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);  // alphabetic or numeric
bool is_word_char(char32_t c);     // alphanumeric or '_'
bool is_lowercase(char32_t c);     // Unicode Lowercase
bool is_uppercase(char32_t c);     // Unicode Uppercase

// Full, locale-independent case mappings ("ß" upper-cases to "SS").
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Trimming of Unicode White_Space; the result views into the argument.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Length of the longest prefix of `s` made of complete, valid UTF-8 sequences.
std::size_t valid_utf8_prefix(std::string_view s);
std::string lossy_utf8(std::string_view s);

// Decodes a byte stream that may arrive in arbitrary pieces. A sequence split across pieces is
// kept until it completes; an incomplete sequence at the end becomes one U+FFFD in finish().
class LossyUtf8Decoder {
public:
    std::string push(std::string_view bytes);
    void push_into(std::string_view bytes, std::string& out);
    std::string finish();
    void finish_into(std::string& out);

private:
    void reset();

    unsigned char pending_[4] = {};
    unsigned char pending_len_ = 0;
    unsigned char needed_ = 0;  // continuation bytes still expected
    unsigned char lower_ = 0x80;
    unsigned char upper_ = 0xBF;
};

}  // namespace corvane::util
