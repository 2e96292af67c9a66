/*
 * UTF-8 decoding, encoding, validation and trimming, with ICU for character properties and case
 * mapping. Decoding follows one rule throughout: a lead byte fixes the sequence length and the
 * allowed range of its first continuation byte, and each maximal invalid subpart yields one
 * replacement character. next_char decodes a single character, last_char_start finds the last one
 * by scanning backwards, and valid_utf8_prefix skips ASCII eight bytes at a time. LossyUtf8Decoder
 * keeps a partial sequence between push calls, so a text split into chunks at any byte gives the
 * same output as the whole text.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace corvane::util {
namespace {

// The replacement character in UTF-8 form, appended by the lossy decoder for each invalid subpart.
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The shape of a UTF-8 sequence that starts with a given lead byte: how many continuation
// bytes follow, and the allowed range of the first of them (which rules out overlong forms,
// surrogates and values beyond U+10FFFF). Later continuation bytes are always 0x80..0xBF.
struct LeadByte {
    unsigned char needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
};

// False for bytes that cannot start a sequence (continuation bytes, C0, C1, F5..FF).
inline bool classify_lead(unsigned char b, LeadByte& lead) {
    // Starts from the defaults, so only the leads that need it narrow the range: E0 needs A0..BF
    // next, so E0 9F BF is rejected at its second byte.
    lead = LeadByte{};
    if (b >= 0xC2 && b <= 0xDF) {
        lead.needed = 1;
    } else if (b == 0xE0) {
        lead.needed = 2;
        lead.lower = 0xA0;
    } else if (b == 0xED) {
        lead.needed = 2;
        lead.upper = 0x9F;
    } else if (b >= 0xE1 && b <= 0xEF) {
        lead.needed = 2;
    } else if (b == 0xF0) {
        lead.needed = 3;
        lead.lower = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        lead.needed = 3;
    } else if (b == 0xF4) {
        lead.needed = 3;
        lead.upper = 0x8F;
    } else {
        return false;
    }
    return true;
}

// Used for the ASCII fast paths of the case mappings.
inline bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Start of the last (possibly invalid) character of a non-empty text: decoding from there
// consumes exactly the rest of the text, or the last byte is a lone invalid byte.
std::size_t last_char_start(std::string_view s, char32_t& c) {
    // Steps back over at most three continuation bytes. Example: for 61 C3 A9, j moves from 2 to
    // 1, decoding from 1 ends exactly at 3, so 1 is returned.
    const std::size_t n = s.size();
    std::size_t j = n - 1;
    while (j > 0 && n - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    std::size_t pos = j;
    c = next_char(s, pos);
    if (pos == n) return j;
    // Example: for A9 A9, j reaches 0, decoding there stops after one byte, so the last byte alone
    // is the last (invalid) character.
    c = kReplacementChar;
    return n - 1;
}

}  // namespace

// Requires pos < s.size(). On invalid input pos moves past the maximal invalid subpart only: for
// E2 82 41 it returns the replacement character with pos at 41, and the next call reads "A".
char32_t next_char(std::string_view s, std::size_t& pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    LeadByte lead;
    if (!classify_lead(b, lead)) {
        ++pos;
        return kReplacementChar;
    }
    // Keeps the 5, 4 or 3 payload bits of a 2-, 3- or 4-byte lead.
    char32_t cp = b & (lead.needed == 1 ? 0x1F : lead.needed == 2 ? 0x0F : 0x07);
    unsigned char lo = lead.lower;
    unsigned char hi = lead.upper;
    for (std::size_t k = 1; k <= lead.needed; ++k) {
        if (pos + k >= s.size()) {
            // A sequence cut off by the end of the text leaves pos exactly at the end.
            pos += k;
            return kReplacementChar;
        }
        const auto c = static_cast<unsigned char>(s[pos + k]);
        if (c < lo || c > hi) {
            pos += k;
            return kReplacementChar;
        }
        cp = (cp << 6) | (c & 0x3F);
        // Only the first continuation byte has a narrowed range; later ones take any of 80..BF.
        lo = 0x80;
        hi = 0xBF;
    }
    pos += lead.needed + 1u;
    return cp;
}

// At most one character per byte, so the reserve is an upper bound.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for_each_char(s, [&](char32_t c) { out.push_back(c); });
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    for_each_char(s, [&](char32_t) { ++count; });
    return count;
}

std::optional<char32_t> first_char(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t pos = 0;
    return next_char(s, pos);
}

std::optional<char32_t> last_char(std::string_view s) {
    if (s.empty()) return std::nullopt;
    char32_t c;
    last_char_start(s, c);
    return c;
}

// Surrogates and values past U+10FFFF become the replacement character, so the output is always
// valid UTF-8. Example: U+00E9 falls below 0x800 and gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Each character takes at least one byte, so the reserve is a lower bound.
std::string to_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) append_utf8(out, c);
    return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

// Counts the decimal digit, letter number and other number general categories.
bool is_numeric(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_word_char(char32_t c) { return c == U'_' || is_alphanumeric(c); }

bool is_lowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)) != 0; }

bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }

// Pure ASCII is mapped byte by byte; anything else goes through ICU's full mapping in the root
// locale, so the length in bytes may change.
std::string to_lower(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// With ICU's full mapping in the root locale, "ß" becomes "SS", so the result can be longer than
// the input.
std::string to_upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Steps one decoded character at a time and stops at the first one that is not white space.
std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!is_white_space(next_char(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

// Removes one character at a time from the end, found by last_char_start, which also handles a
// trailing invalid byte.
std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        char32_t c;
        const std::size_t start = last_char_start(s, c);
        if (!is_white_space(c)) break;
        s = s.substr(0, start);
    }
    return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Returns the length of the longest valid prefix: "ab" followed by a lone C3 gives 2, since a
// sequence cut off at the end counts as invalid.
std::size_t valid_utf8_prefix(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t word;
            // memcpy reads eight bytes at any alignment; the mask tests the high bit of each, so a
            // word of pure ASCII is skipped in one step.
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        LeadByte lead;
        if (!classify_lead(b, lead) || i + lead.needed >= n) return i;
        const auto first = static_cast<unsigned char>(s[i + 1]);
        if (first < lead.lower || first > lead.upper) return i;
        for (std::size_t k = 2; k <= lead.needed; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
        }
        i += lead.needed + 1u;
    }
    return n;
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

std::string lossy_utf8(std::string_view s) {
    LossyUtf8Decoder decoder;
    std::string out;
    out.reserve(s.size());
    decoder.push_into(s, out);
    decoder.finish_into(out);
    return out;
}

void LossyUtf8Decoder::reset() {
    pending_len_ = 0;
    needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
}

std::string LossyUtf8Decoder::push(std::string_view bytes) {
    std::string out;
    push_into(bytes, out);
    return out;
}

// With no sequence pending, the longest valid run is copied in one append and the offending byte
// is handled next: a byte that cannot start a sequence becomes one replacement, and a lead starts
// a pending sequence. Example: chunk E2 82 leaves E2 82 pending, and a following chunk AC
// completes and emits E2 82 AC.
void LossyUtf8Decoder::push_into(std::string_view bytes, std::string& out) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        if (needed_ == 0) {
            const std::size_t valid = valid_utf8_prefix(bytes.substr(i));
            out.append(bytes.data() + i, valid);
            i += valid;
            if (i == n) break;
            const auto b = static_cast<unsigned char>(bytes[i++]);
            LeadByte lead;
            if (!classify_lead(b, lead)) {
                out.append(kReplacementUtf8);
                continue;
            }
            needed_ = lead.needed;
            lower_ = lead.lower;
            upper_ = lead.upper;
            pending_[0] = b;
            pending_len_ = 1;
            continue;
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < lower_ || b > upper_) {
            // The sequence so far is a maximal invalid subpart; the byte starts afresh.
            out.append(kReplacementUtf8);
            reset();
            continue;
        }
        // Only an accepted byte is consumed; a rejected one stays at i and is read again as a
        // fresh start.
        ++i;
        // pending_ holds at most the lead and three continuation bytes.
        pending_[pending_len_++] = b;
        lower_ = 0x80;
        upper_ = 0xBF;
        if (--needed_ == 0) {
            out.append(reinterpret_cast<const char*>(pending_), pending_len_);
            reset();
        }
    }
}

std::string LossyUtf8Decoder::finish() {
    std::string out;
    finish_into(out);
    return out;
}

// An unfinished sequence at the end of the input becomes one replacement character, and the
// decoder is ready for new input.
void LossyUtf8Decoder::finish_into(std::string& out) {
    if (pending_len_ > 0) out.append(kReplacementUtf8);
    reset();
}

}  // namespace corvane::util
