#include "crashes/envelope_scrub.h"

#include "crashes/scrub.h"

#include <cstring>

namespace corvane::crashes::envelope_scrub {

namespace {

bool is_stop_byte(unsigned char c) { return c == '"' || c == '/' || c == '\\' || c < 0x20; }

bool is_name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c >= 0x80;
}

std::string utf16le(std::string_view ascii) {
    std::string out;
    out.reserve(ascii.size() * 2);
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The next occurrence of `needle` in [from, end), or nullptr.
char* find_next(char* from, char* end, std::string_view needle) {
    if (needle.empty() || end - from < static_cast<std::ptrdiff_t>(needle.size())) return nullptr;
    return static_cast<char*>(::memmem(from, static_cast<std::size_t>(end - from), needle.data(), needle.size()));
}

// UTF-16LE unit at `p` is an ASCII character for which `test` holds.
template <typename Test>
bool ascii_unit(const char* p, Test test) {
    return p[1] == '\0' && test(static_cast<unsigned char>(p[0]));
}

}  // namespace

void scrub_ascii(std::span<char> bytes, std::string_view prefix) {
    char* pos = bytes.data();
    char* const end = bytes.data() + bytes.size();
    while (char* hit = find_next(pos, end, prefix)) {
        char* p = hit + prefix.size();
        while (p < end && !is_stop_byte(static_cast<unsigned char>(*p))) *p++ = 'x';
        pos = p;
    }
}

void scrub_utf16le(std::span<char> bytes, std::string_view prefix) {
    const std::string needle = utf16le(prefix);
    char* pos = bytes.data();
    char* const end = bytes.data() + bytes.size();
    while (char* hit = find_next(pos, end, needle)) {
        char* p = hit + needle.size();
        while (end - p >= 2 && !ascii_unit(p, is_stop_byte)) {
            p[0] = 'x';
            p[1] = '\0';
            p += 2;
        }
        pos = p;
    }
}

void mask_literal_home_ascii(std::span<char> bytes, std::string_view home) {
    const std::size_t segment = home.rfind('/') + 1;
    if (home.size() < 2 || segment >= home.size()) return;
    char* const begin = bytes.data();
    char* const end = begin + bytes.size();
    char* pos = begin;
    while (char* hit = find_next(pos, end, home)) {
        char* after = hit + home.size();
        const bool alone_before = hit == begin || hit[-1] == '/' || !is_name_byte(static_cast<unsigned char>(hit[-1]));
        const bool alone_after = after == end || !is_name_byte(static_cast<unsigned char>(*after));
        if (alone_before && alone_after) std::memset(hit + segment, 'x', home.size() - segment);
        pos = hit + 1;
    }
}

void mask_literal_home_utf16le(std::span<char> bytes, std::string_view home) {
    const std::size_t segment = home.rfind('/') + 1;
    if (home.size() < 2 || segment >= home.size()) return;
    const std::string needle = utf16le(home);
    char* const begin = bytes.data();
    char* const end = begin + bytes.size();
    char* pos = begin;
    auto name_unit = [](const char* p) { return p[1] != '\0' || is_name_byte(static_cast<unsigned char>(p[0])); };
    while (char* hit = find_next(pos, end, needle)) {
        char* after = hit + needle.size();
        const bool alone_before = hit - begin < 2 || (hit[-2] == '/' && hit[-1] == '\0') || !name_unit(hit - 2);
        const bool alone_after = end - after < 2 || !name_unit(after);
        if (alone_before && alone_after) {
            for (char* p = hit + 2 * segment; p < after; p += 2) p[0] = 'x';
        }
        pos = hit + 1;
    }
}

void mask_user_names(std::span<char> bytes, const std::vector<std::string>& literal_homes) {
    if (bytes.size() >= kUsersSlash.size()) {
        scrub_ascii(bytes, kUsersSlash);
        scrub_ascii(bytes, kUsersBackslash);
        scrub_ascii(bytes, kUsersJsonBackslash);
        scrub_ascii(bytes, kHome);
        for (const std::string& home : literal_homes) mask_literal_home_ascii(bytes, home);
    }
    scrub_utf16le(bytes, kUsersSlash);
    scrub_utf16le(bytes, kUsersBackslash);
    scrub_utf16le(bytes, kHome);
    for (const std::string& home : literal_homes) mask_literal_home_utf16le(bytes, home);
}

void mask_user_names(std::span<char> bytes) { mask_user_names(bytes, scrub::literal_home_folders()); }

}  // namespace corvane::crashes::envelope_scrub
