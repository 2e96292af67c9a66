#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The text forms that messages and log lines use for values.
namespace corvane::util {

// The debug form of a text: in double quotation marks, with `"` and `\` escaped, tab, line
// feed, carriage return and NUL as \t \n \r \0, other control characters as \u{1b}, and bytes
// that are not UTF-8 as \x9f.
std::string debug_quoted(std::string_view text);

// A number with one decimal ("2.0", "-0.5"), rounded to the nearest, ties to even.
std::string fixed1(double value);

// A duration with two decimals in the largest of s, ms, µs and ns in which it is at least 1
// ("1.25s", "380.42ms", "0.00ns"); the last shown digit is rounded half up.
std::string format_duration(std::chrono::nanoseconds duration);
// The same unit, with only the digits the duration needs ("6s", "1.5s", "250ms", "1.001s").
std::string format_duration_compact(std::chrono::nanoseconds duration);

}  // namespace corvane::util
