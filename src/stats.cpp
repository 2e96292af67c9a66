/*
 * Keeps the dictation history as a JSON file and derives totals from it. Stats::load reads the
 * file, checks UTF-8, parses it with a duplicate-key policy and checks each event against a table
 * of field readers, and any failure gives an empty history. to_compact_json and save write the
 * same five fields back. record appends an event dated by the given clock, and summary folds all
 * events into totals, per-language and per-engine counts and two rates.
 */
#include "stats.h"

#include "config_json.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace corvane::stats {
namespace {

namespace json_io = config::json_io;
using json_io::invalid_type;
using json_io::missing_field;
using Json = util::Json;

// Repeated keys: `events` at the top level and any key of an event make the file invalid.
bool stats_duplicate_is_error(const util::DuplicateKey& dup) {
    // An empty path means the key sits at the top level, so there only a repeated `events` is
    // refused.
    if (dup.path.empty()) return dup.key == "events";
    // Otherwise only a key whose path has exactly two parts and begins with `events`, such as a
    // field inside one event, is refused; every other repeat returns false.
    return dup.path.size() == 2 && dup.path[0] == "events";
}

util::Result<void> read_text(const Json& value, std::string& target) {
    if (!value.is_string()) return invalid_type(value, "a string");
    target = value.get<std::string>();
    return util::ok();
}

util::Result<void> read_words(const Json& value, std::uint32_t& target) {
    if (!value.is_number_integer()) return invalid_type(value, "u32");
    // A signed integer is checked for sign before the unsigned read, so -1 is refused rather than
    // read as a huge value; 4294967295 passes and 4294967296 is refused.
    const bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    if (negative || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return util::Error(fmt::format("invalid value: integer `{}`, expected u32", value.dump()));
    }
    target = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return util::ok();
}

util::Result<void> read_duration(const Json& value, double& target) {
    if (!value.is_number()) return invalid_type(value, "f64");
    target = value.get<double>();
    return util::ok();
}

struct EventField {
    std::string_view key;
    util::Result<void> (*read)(const Json&, DictationEvent&);
};

// Captureless lambdas convert to plain function pointers, which lets the table be constexpr; its
// order is also the order in which a missing field is reported.
constexpr EventField EVENT_FIELDS[] = {
    {"date", [](const Json& v, DictationEvent& e) { return read_text(v, e.date); }},
    {"words", [](const Json& v, DictationEvent& e) { return read_words(v, e.words); }},
    {"duration_secs", [](const Json& v, DictationEvent& e) { return read_duration(v, e.duration_secs); }},
    {"language", [](const Json& v, DictationEvent& e) { return read_text(v, e.language); }},
    {"engine", [](const Json& v, DictationEvent& e) { return read_text(v, e.engine); }},
};

util::Result<DictationEvent> read_event(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct DictationEvent");
    DictationEvent event;
    bool seen[std::size(EVENT_FIELDS)] = {};
    // Keys not in the table are ignored; the first field that fails to read ends the parse with
    // its error.
    for (const auto& [key, member] : value.items()) {
        for (std::size_t i = 0; i < std::size(EVENT_FIELDS); ++i) {
            if (EVENT_FIELDS[i].key != key) continue;
            TRY(EVENT_FIELDS[i].read(member, event));
            seen[i] = true;
        }
    }
    // Each of the five fields must have been present; for example, an event without "engine" fails
    // with a missing-field error naming it.
    for (std::size_t i = 0; i < std::size(EVENT_FIELDS); ++i) {
        if (!seen[i]) return missing_field(EVENT_FIELDS[i].key);
    }
    return event;
}

util::Result<Stats> stats_from_json(std::string_view text) {
    auto value = util::parse_with_duplicate_policy(text, stats_duplicate_is_error);
    if (!value) return value.error();
    if (!value->is_object()) return invalid_type(*value, "struct Stats");
    auto events = value->find("events");
    if (events == value->end()) return missing_field("events");
    if (!events->is_array()) return invalid_type(*events, "a sequence");
    Stats stats;
    stats.events.reserve(events->size());
    // One invalid event rejects the whole file rather than being skipped.
    for (const Json& item : *events) {
        auto event = read_event(item);
        if (!event) return event.error();
        stats.events.push_back(std::move(*event));
    }
    return stats;
}

}  // namespace

// A piece is a maximal run of non-white-space characters and counts once if any of its characters
// is a letter or number; for example "hi -- 3rd" gives 2, since "--" has neither, and empty text
// gives 0.
std::uint32_t word_count(std::string_view text) {
    std::uint32_t count = 0;
    bool in_piece = false;
    bool piece_counts = false;
    auto end_piece = [&] {
        if (in_piece && piece_counts) ++count;
        in_piece = false;
        piece_counts = false;
    };
    for (char32_t c : util::decode(text)) {
        if (util::is_white_space(c)) {
            end_piece();
            continue;
        }
        in_piece = true;
        if (!piece_counts && (util::is_alphabetic(c) || util::is_numeric(c))) piece_counts = true;
    }
    end_piece();
    return count;
}

std::string local_date(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections; the widths zero-pad
    // to the YYYY-MM-DD form.
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

Stats Stats::load(const std::filesystem::path& path) {
    auto bytes = config::json_io::read_record(path);
    // A file that cannot be read gives an empty history with no bad copy; only contents that were
    // read but are invalid are kept aside.
    if (!bytes) return Stats{};
    if (!util::is_valid_utf8(*bytes)) {
        json_io::keep_bad_copy(path, *bytes, util::Error("invalid UTF-8"));
        return Stats{};
    }
    auto stats = stats_from_json(*bytes);
    if (!stats) {
        json_io::keep_bad_copy(path, *bytes, stats.error());
        return Stats{};
    }
    return std::move(*stats);
}

std::string Stats::to_compact_json() const {
    std::string out;
    out.reserve(32 + events.size() * 110);
    out += "{\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        const DictationEvent& e = events[i];
        if (i > 0) out += ',';
        // Fields are written in the reader's table order, with strings escaped, so the output
        // meets the same checks load applies.
        out += "{\"date\":";
        util::append_json_string(out, e.date);
        out += ",\"words\":";
        out += std::to_string(e.words);
        out += ",\"duration_secs\":";
        out += util::format_f64(e.duration_secs);
        out += ",\"language\":";
        util::append_json_string(out, e.language);
        out += ",\"engine\":";
        util::append_json_string(out, e.engine);
        out += '}';
    }
    out += "]}";
    return out;
}

util::Result<void> Stats::save(const std::filesystem::path& path) const {
    return util::write_atomic(path, to_compact_json());
}

void Stats::record(std::uint32_t words, std::string language, std::string engine, double duration_secs,
                   const util::Clock& clock) {
    events.push_back(
        DictationEvent{local_date(clock.system_now()), words, duration_secs, std::move(language), std::move(engine)});
}

StatsSummary Stats::summary() const {
    StatsSummary s;
    double seconds = 0.0;
    for (const DictationEvent& e : events) {
        // Totals are 64-bit, so they can hold sums far beyond one event's 32-bit word count.
        s.total_words += e.words;
        s.total_dictations += 1;
        s.words_by_language[e.language] += e.words;
        s.words_by_engine[e.engine] += e.words;
        seconds += e.duration_secs;
    }
    const double words = static_cast<double>(s.total_words);
    // Example: 300 words over 120 s gives 300 / 2 = 150 words per minute; with no recorded time
    // the rate is 0 rather than a division by zero.
    s.avg_wpm = seconds > 0.0 ? words / (seconds / 60.0) : 0.0;
    // The same 300 words give 300 / 40 = 7.5 minutes, less the 2 minutes spoken, so 5.5; a result
    // below zero is clamped to 0.
    s.minutes_saved = std::max(words / 40.0 - seconds / 60.0, 0.0);
    return s;
}

util::Json StatsSummary::to_json() const {
    Json out = Json::object();
    out["total_words"] = total_words;
    out["total_dictations"] = total_dictations;
    out["avg_wpm"] = avg_wpm;
    out["minutes_saved"] = minutes_saved;
    out["words_by_language"] = Json::object();
    for (const auto& [language, words] : words_by_language) out["words_by_language"][language] = words;
    out["words_by_engine"] = Json::object();
    for (const auto& [engine, words] : words_by_engine) out["words_by_engine"][engine] = words;
    return out;
}

}  // namespace corvane::stats
