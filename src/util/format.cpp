/*
 * Renders values as text for messages and logs. debug_quoted walks its input one UTF-8 sequence at
 * a time through decode_one, escaping through append_escaped and writing each undecodable byte as
 * \x hex. Both duration formatters first call split_duration for the sign, magnitude and unit;
 * format_duration then rounds to two decimals through decimal_with_unit and append_fraction, while
 * format_duration_compact prints the exact remainder without trailing zeros.
 */
#include "util/format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>

namespace corvane::util {

namespace {

// A decoded code point and the 1 to 4 bytes of input it took.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// One well-formed UTF-8 sequence at the start of `text`, or nullopt for an invalid byte.
std::optional<Decoded> decode_one(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Continuation bytes, 0xC0, 0xC1 and 0xF5 upward all fall to the error branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // min rejects overlong forms, e.g. E0 80 80 decodes to 0, below 0x800; UTF-16 surrogates are
    // refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, length};
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void append_escaped(std::string& out, char32_t cp, std::string_view raw) {
    switch (cp) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\0':
            out += "\\0";
            return;
        default:
            break;
    }
    if (is_control(cp)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
        out += raw;
    }
}

// Appends `fraction` (below `divisor` * 10) as `digits` decimals, rounding the first dropped
// digit half up; returns true when the rounding carries into the integer part.
bool append_fraction(std::string& out, std::uint64_t fraction, std::uint64_t divisor, int digits) {
    std::string decimals;
    for (int i = 0; i < digits; ++i) {
        // For the ns unit the divisor starts at 0, so its digits are zeros and nanoseconds always
        // show .00.
        decimals += static_cast<char>('0' + (divisor > 0 ? fraction / divisor : 0));
        if (divisor > 0) {
            fraction %= divisor;
            divisor /= 10;
        }
    }
    // Half-up rounding on the first dropped digit: 1'256'000'000ns gives digits 2 and 5 with
    // 6'000'000 left against a divisor of 1'000'000, so the 5 becomes 6 and the text 1.26s.
    bool carry = divisor > 0 && fraction >= divisor * 5;
    // The carry moves left through 9s: for 1'999'000'000ns the digits 99 become 00 and the carry
    // reaches decimal_with_unit, which prints 2.00s.
    for (auto it = decimals.rbegin(); carry && it != decimals.rend(); ++it) {
        if (*it == '9') {
            *it = '0';
        } else {
            ++*it;
            carry = false;
        }
    }
    out += '.';
    out += decimals;
    return carry;
}

std::string decimal_with_unit(std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor,
                              std::string_view unit) {
    std::string fraction_text;
    if (append_fraction(fraction_text, fraction, divisor, 2)) ++integer;
    return fmt::format("{}{}{}", integer, fraction_text, unit);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        if (auto decoded = decode_one(text)) {
            append_escaped(out, decoded->code_point, text.substr(0, decoded->length));
            text.remove_prefix(decoded->length);
        } else {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
        }
    }
    out += '"';
    return out;
}

std::string fixed1(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return fmt::format("{:.1f}", value);
}

namespace {

struct DurationUnit {
    std::uint64_t nanos;
    int digits;  // of a fraction of this unit in nanoseconds
    std::string_view suffix;
};
// Largest unit first, so split_duration takes the first one the magnitude reaches.
constexpr DurationUnit kDurationUnits[] = {
    {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};

// The sign, the magnitude (without overflow for the most negative count) and the largest unit the
// duration holds at least once (nanoseconds for zero).
struct DurationParts {
    std::string_view sign;
    std::uint64_t magnitude;
    const DurationUnit& unit;
};

DurationParts split_duration(std::chrono::nanoseconds duration) {
    const bool negative = duration.count() < 0;
    // Unsigned negation cannot overflow: the minimum count casts to 2^63, and 0 minus that is 2^63
    // again.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(duration.count()) : static_cast<std::uint64_t>(duration.count());
    for (const DurationUnit& unit : kDurationUnits) {
        if (magnitude >= unit.nanos) return {negative ? "-" : "", magnitude, unit};
    }
    // Only zero gets here, as any other magnitude reaches 1ns.
    return {"", 0, kDurationUnits[3]};
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
    const auto [sign, magnitude, unit] = split_duration(duration);
    return std::string(sign) +
           decimal_with_unit(magnitude / unit.nanos, magnitude % unit.nanos, unit.nanos / 10, unit.suffix);
}

std::string format_duration_compact(std::chrono::nanoseconds duration) {
    const auto [sign, magnitude, unit] = split_duration(duration);
    std::string out = fmt::format("{}{}", sign, magnitude / unit.nanos);
    if (const std::uint64_t rest = magnitude % unit.nanos; rest != 0) {
        // Padding to the unit's nanosecond width keeps leading zeros: rest 1'000'000 for seconds
        // pads to 001000000 and trims to 001, giving 1.001s.
        std::string digits = fmt::format("{:0{}}", rest, unit.digits);
        // rest is nonzero, so a nonzero digit exists and find_last_not_of never yields npos.
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out.append(unit.suffix);
}

}  // namespace corvane::util
