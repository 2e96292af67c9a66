#pragma once

#include "config.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// User hotwords: phrases the recogniser gets wrong, replaced by what the user meant, and handed
// to the recogniser as a glossary. Also the tracker that learns new hotwords from corrections.
namespace corvane::hotwords {

using config::HotwordEntry;

// A case-insensitive pattern matching `phrase` literally, with a word boundary on each side
// where the phrase begins or ends with a word character: "(?i)" + "\b"? + escaped + "\b"?.
std::string word_bounded(std::string_view phrase);

// Replaces every occurrence of each entry's `from` (trimmed) by its `to`, taken literally,
// entry after entry in list order; later entries see the results of earlier ones.
std::string apply_hotwords(std::string_view text, std::span<const HotwordEntry> entries);

// "Glossary: " + the non-blank `to` texts joined by ", " + "."; empty when there are none.
std::string initial_prompt(std::span<const HotwordEntry> entries);

// The file in the data directory that keeps the tracker.
inline constexpr std::string_view CORRECTIONS_FILE = "corrections.json";

// Counts the corrections the user reports; one reported three times or more, and not
// dismissed, becomes a suggested hotword.
class CorrectionTracker {
public:
    // Counts one correction of `from` into `to`. Ignored when either is blank or when the
    // trimmed texts are equal byte for byte (a change of letter case alone is counted).
    void record(std::string_view from, std::string_view to);
    // Turns the suggestion down for good; its count stays and keeps growing.
    void dismiss(std::string_view from, std::string_view to);
    // Corrections counted three times or more and never dismissed, sorted by `from` bytes.
    std::vector<HotwordEntry> suggestions() const;

    // The file form: {"counts":{key:count,...},"dismissed":[key,...]}, compact.
    std::string to_json() const;
    // Reads the file form strictly; see the .cpp for what is accepted.
    static util::Result<CorrectionTracker> from_json(std::string_view text);
    // The tracker kept in `path`; empty when the file is missing, unreadable or malformed.
    static CorrectionTracker load(const std::filesystem::path& path);

    const std::map<std::string, std::uint32_t>& counts() const { return counts_; }
    const std::vector<std::string>& dismissed() const { return dismissed_; }

private:
    std::map<std::string, std::uint32_t> counts_;  // correction key -> times recorded
    std::vector<std::string> dismissed_;           // keys, in the order dismissed
};

}  // namespace corvane::hotwords
