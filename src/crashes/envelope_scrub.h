#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Byte-level masking of user names in a crash envelope before it leaves the machine, in plain
// ASCII and in UTF-16LE (a minidump's strings). Every masked byte is replaced one for one, so
// the length of the file and of each item in it never changes. Stateless and thread-safe.
namespace corvane::crashes::envelope_scrub {

inline constexpr std::string_view kUsersSlash = "/Users/";
inline constexpr std::string_view kUsersBackslash = "\\Users\\";
// The backslash form as JSON writes it, every backslash doubled ("C:\\Users\\bob").
inline constexpr std::string_view kUsersJsonBackslash = "\\\\Users\\\\";
inline constexpr std::string_view kHome = "/home/";

// After each occurrence of `prefix`, overwrites every byte with 'x' up to a stop byte (the
// quotation mark, '/', the backslash, anything below 0x20) or the end; the search goes on at
// the stop byte.
void scrub_ascii(std::span<char> bytes, std::string_view prefix);

// The same over UTF-16LE text at any byte offset (odd ones included): after each occurrence of
// the prefix's UTF-16LE form, every unit but an ASCII stop unit becomes 'x' 0x00.
void scrub_utf16le(std::span<char> bytes, std::string_view prefix);

// Masks the last segment of a literal home folder ("/root", "/srv/alice") where the whole
// folder occurs on its own (not inside a longer name), in ASCII and in UTF-16LE.
void mask_literal_home_ascii(std::span<char> bytes, std::string_view home);
void mask_literal_home_utf16le(std::span<char> bytes, std::string_view home);

// Every pass the upload runs, in order: "/Users/" then "\Users\" in ASCII, the JSON-doubled
// "\\Users\\", "/home/" and the literal home folders in ASCII, then "/Users/", "\Users\",
// "/home/" and the literal home folders in UTF-16LE.
void mask_user_names(std::span<char> bytes, const std::vector<std::string>& literal_homes);
// With `scrub::literal_home_folders()`.
void mask_user_names(std::span<char> bytes);

}  // namespace corvane::crashes::envelope_scrub
