#pragma once

#include "util/clock.h"
#include "util/json_fwd.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The history of delivered dictations (stats.json) and the totals shown from it.
namespace corvane::stats {

struct DictationEvent {
    std::string date;  // local calendar date when recorded, YYYY-MM-DD
    std::uint32_t words = 0;
    double duration_secs = 0.0;
    std::string language;
    std::string engine;

    bool operator==(const DictationEvent&) const = default;
};

struct StatsSummary {
    std::uint64_t total_words = 0;
    std::uint64_t total_dictations = 0;
    double avg_wpm = 0.0;
    double minutes_saved = 0.0;
    std::map<std::string, std::uint64_t> words_by_language;
    std::map<std::string, std::uint64_t> words_by_engine;

    bool operator==(const StatsSummary&) const = default;
    util::Json to_json() const;
};

// Words: pieces between runs of Unicode white space that hold at least one letter or number.
std::uint32_t word_count(std::string_view text);

// The local calendar date of a moment, YYYY-MM-DD.
std::string local_date(std::chrono::system_clock::time_point when);

struct Stats {
    std::vector<DictationEvent> events;

    bool operator==(const Stats&) const = default;

    // Reads stats.json. Never fails: anything unreadable or invalid gives an empty history (an
    // invalid file is first copied to "<name>.bad").
    static Stats load(const std::filesystem::path& path);
    // Writes the compact form through a temporary file that replaces `path` in one move.
    util::Result<void> save(const std::filesystem::path& path) const;

    // Appends one event dated with the clock's current local date.
    void record(std::uint32_t words, std::string language, std::string engine, double duration_secs,
                const util::Clock& clock = util::system_clock());

    StatsSummary summary() const;

    std::string to_compact_json() const;
};

}  // namespace corvane::stats
