/*
 * Rewrites text and crash events so that user names in home-folder paths, and fields that can
 * identify a user or machine, are removed. scrub_path_str walks the text one UTF-8 character at a
 * time, trying at each position the "/home/" and "/Users/" prefixes, a Windows drive-letter Users
 * folder, then the literal homes from literal_home_folders, and replaces the user-name part with
 * kUserPlaceholder. scrub_event applies it to messages, string parameters, frame paths, tag values
 * and string extras, and drops tags and extras whose keys key_is_forbidden matches.
 */
#include "crashes/scrub.h"

#include "util/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace corvane::crashes::scrub {

namespace {

constexpr std::string_view kUnixPrefixes[] = {"/Users/", "/home/"};

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bytes of 0x80 and above count as name bytes, so a user name with non-ASCII letters is still
// treated as one name.
bool is_name_byte(unsigned char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c >= 0x80;
}

// Continuation bytes and invalid lead bytes count as length 1, so the scanner in scrub_path_str
// always advances by at least one byte.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Length of the user name that starts at `pos`, running to `separator` or the end.
std::size_t name_length(std::string_view text, std::size_t pos, char separator) {
    const std::size_t end = text.find(separator, pos);
    return (end == std::string_view::npos ? text.size() : end) - pos;
}

// A literal home folder at `pos`: preceded by no name byte, followed by the end or a non-name byte.
bool literal_home_at(std::string_view text, std::size_t pos, std::string_view home) {
    if (text.compare(pos, home.size(), home) != 0) return false;
    // A preceding '/' is allowed; any other name byte before the match means it is the tail of a
    // longer name, so "/srv/me" does not match inside "x/srv/me".
    if (pos > 0 && static_cast<unsigned char>(text[pos - 1]) != '/' &&
        is_name_byte(static_cast<unsigned char>(text[pos - 1]))) {
        return false;
    }
    const std::size_t after = pos + home.size();
    // The match must not run on into a name either: "/srv/me" does not match in "/srv/me2" but
    // does in "/srv/me/log".
    return after == text.size() || !is_name_byte(static_cast<unsigned char>(text[after]));
}

void scrub_frames(std::optional<Stacktrace>& trace) {
    if (!trace) return;
    for (Frame& frame : trace->frames) {
        for (auto* field : {&frame.filename, &frame.abs_path, &frame.module}) {
            if (*field) **field = scrub_path_str(**field);
        }
    }
}

template <typename Map>
void erase_forbidden_keys(Map& map) {
    std::erase_if(map, [](const auto& entry) { return key_is_forbidden(entry.first); });
}

std::string home_folder_from_environment() {
    // HOME wins when set and non-empty; otherwise the password entry of the real user id is used,
    // and an empty string means neither gave a folder.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return {};
}

}  // namespace

const std::vector<std::string>& literal_home_folders() {
    static const auto* homes = [] {
        auto* out = new std::vector<std::string>{"/root"};
        std::string home = home_folder_from_environment();
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        const bool covered = home.starts_with("/home/") || home.starts_with("/Users/");
        // Homes under "/home/" or "/Users/" are left to the prefix rules, and "/", relative paths
        // and a second "/root" are skipped.
        if (home.size() > 1 && home.front() == '/' && !covered && home != "/root") out->push_back(home);
        return out;
    }();
    return *homes;
}

std::string scrub_path_str(std::string_view text) { return scrub_path_str(text, literal_home_folders()); }

std::string scrub_path_str(std::string_view text, const std::vector<std::string>& literal_homes) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::string_view rest = text.substr(pos);
        bool matched = false;
        for (std::string_view prefix : kUnixPrefixes) {
            // The size check requires at least one byte after the prefix; a zero-length name, as
            // in "/home//x", is left to the later rules and copied as is.
            if (rest.size() > prefix.size() && rest.starts_with(prefix)) {
                const std::size_t name = name_length(text, pos + prefix.size(), '/');
                if (name > 0) {
                    out.append(prefix).append(kUserPlaceholder);
                    pos += prefix.size() + name;
                    matched = true;
                    break;
                }
            }
        }
        if (matched) continue;
        // Ten bytes guarantee a drive letter, ":\", "Users" in any case, "\" and one more byte;
        // the first nine bytes are kept as written, so "c:\USERS\ann\x" keeps its drive and casing
        // and only "ann" is replaced.
        if (rest.size() >= 10 && is_ascii_letter(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
            rest[2] == '\\' && util::equals_ignoring_ascii_case(rest.substr(3, 5), "users") && rest[8] == '\\') {
            const std::size_t name = name_length(text, pos + 9, '\\');
            if (name > 0) {
                out.append(rest.substr(0, 9)).append(kUserPlaceholder);
                pos += 9 + name;
                continue;
            }
        }
        for (const std::string& home : literal_homes) {
            if (home.size() > 1 && literal_home_at(text, pos, home)) {
                // Keeps everything up to the home's last '/', so "/srv/me" becomes "/srv/"
                // followed by the placeholder.
                out.append(home.substr(0, home.rfind('/') + 1)).append(kUserPlaceholder);
                pos += home.size();
                matched = true;
                break;
            }
        }
        if (matched) continue;
        // An unmatched position copies one whole UTF-8 sequence, stopping early at a byte that is
        // not a continuation byte, so a character is never split and matches only start at
        // character boundaries.
        std::size_t length = 1;
        const std::size_t expected = utf8_sequence_length(static_cast<unsigned char>(text[pos]));
        while (length < expected && pos + length < text.size() &&
               (static_cast<unsigned char>(text[pos + length]) & 0xC0) == 0x80) {
            ++length;
        }
        out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

bool key_is_forbidden(std::string_view key) {
    std::string lower(key);
    // Only ASCII letters are lowered, so a key matches case-insensitively when any fragment occurs
    // anywhere in it.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view fragment : kForbiddenKeyFragments) {
        if (lower.find(fragment) != std::string::npos) return true;
    }
    return false;
}

Event scrub_event(Event event) {
    event.server_name.reset();
    event.user.reset();
    event.request.reset();
    event.breadcrumbs.clear();
    if (event.message) event.message = scrub_path_str(*event.message);
    if (event.logentry) {
        event.logentry->message = scrub_path_str(event.logentry->message);
        for (util::Json& param : event.logentry->params) {
            if (param.is_string()) param = scrub_path_str(param.get<std::string>());
        }
    }
    scrub_frames(event.stacktrace);
    for (Exception& e : event.exception) {
        scrub_frames(e.stacktrace);
        scrub_frames(e.raw_stacktrace);
    }
    for (Thread& t : event.threads) {
        scrub_frames(t.stacktrace);
        scrub_frames(t.raw_stacktrace);
    }
    erase_forbidden_keys(event.tags);
    for (auto& [key, value] : event.tags) value = scrub_path_str(value);
    erase_forbidden_keys(event.extra);
    for (auto& [key, value] : event.extra) {
        // Extras that are not strings, including nested objects, are kept unchanged.
        if (value.is_string()) value = scrub_path_str(value.get<std::string>());
    }
    return event;
}

}  // namespace corvane::crashes::scrub
