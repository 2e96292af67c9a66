#pragma once

#include "crashes/envelope.h"

#include <string>
#include <string_view>
#include <vector>

// Keeps crash events technical: removes what identifies the user or the machine, the
// breadcrumb trail, the user-name part of home-folder paths, and tags and extras about
// dictated content. Stateless and thread-safe; never drops an event.
namespace corvane::crashes::scrub {

inline constexpr std::string_view kUserPlaceholder = "<user>";

// Lower-case fragments of tag and extra keys that suggest dictated text, hotwords, snippets or audio.
inline constexpr std::string_view kForbiddenKeyFragments[] = {
    "transcript", "raw_text", "cleaned", "hotword", "snippet", "license", "audio", "dictat",
};

// Server name, user, request and breadcrumbs removed; message, log entry, frame paths, tags
// and string extras passed through `scrub_path_str`; forbidden tag and extra keys removed.
Event scrub_event(Event event);

// Replaces the user name in every home-folder path of the text with "<user>": after "/Users/"
// and "/home/" (case-sensitive), after a drive's "X:\Users\" (ASCII case ignored, the nine
// bytes kept as written), and the last segment of each literal home folder ("/root", and the
// user's home folder when it lies elsewhere). A name runs to the next separator or the end;
// an empty name is no match.
std::string scrub_path_str(std::string_view text);
std::string scrub_path_str(std::string_view text, const std::vector<std::string>& literal_homes);

// "/root" and, unless it is "/" or already covered by "/home/" or "/Users/", the user's home
// folder (from $HOME, else the user database) without a trailing slash. Read once.
const std::vector<std::string>& literal_home_folders();

// True when the key, ASCII-lower-cased, contains a forbidden fragment. Empty keys never are.
bool key_is_forbidden(std::string_view key);

}  // namespace corvane::crashes::scrub
