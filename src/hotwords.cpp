/*
 * Rewrites recognised text with the user's hotword list, turns the same list into a glossary
 * prompt, and counts corrections so that repeated ones can be offered as hotwords. apply_hotwords
 * matches each entry's trimmed `from` through word_bounded and a compiled regex, in list order.
 * CorrectionTracker stores each correction under a key of the lowercased `from`, the separator and
 * `to`: record raises the key's count, dismiss lists the key, suggestions filters counts against
 * that list, and to_json, from_json and load carry both collections through a file.
 */
#include "hotwords.h"

#include "config_json.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace corvane::hotwords {

// A phrase with no first or last character gets no boundary on that side. Example: "ok" gives
// (?i)\bok\b, while "C++" gets a leading \b only, because '+' is not a word character and a
// trailing \b after it would demand a word character right after the phrase.
std::string word_bounded(std::string_view phrase) {
    std::string pattern = "(?i)";
    const auto first = util::first_char(phrase);
    const auto last = util::last_char(phrase);
    if (first && util::is_word_char(*first)) {
        pattern += "\\b";
    }
    pattern += util::escape(phrase);
    if (last && util::is_word_char(*last)) {
        pattern += "\\b";
    }
    return pattern;
}

std::string apply_hotwords(std::string_view text, std::span<const HotwordEntry> entries) {
    std::string out(text);
    for (const auto& entry : entries) {
        const std::string_view from = util::trim(entry.from);
        if (from.empty()) {
            continue;
        }
        const auto regex = util::Regex::compile(word_bounded(from));
        if (!regex.ok()) {
            continue;  // a phrase too large for the engine is skipped, as if absent
        }
        // replace_all_literal keeps `to` from being read as a replacement template, and `to` goes
        // in untrimmed. Each entry works on the previous output, so entries a→b then b→c turn "a"
        // into "c".
        out = regex->replace_all_literal(out, entry.to);
    }
    return out;
}

std::string initial_prompt(std::span<const HotwordEntry> entries) {
    std::string terms;
    for (const auto& entry : entries) {
        // A blank `to` is skipped, but a kept one is joined as written. Example: `to` values
        // "Kubernetes", "" and "gRPC" give "Glossary: Kubernetes, gRPC.".
        if (util::trim(entry.to).empty()) {
            continue;
        }
        if (!terms.empty()) {
            terms += ", ";
        }
        terms += entry.to;
    }
    if (terms.empty()) {
        return {};
    }
    return "Glossary: " + terms + ".";
}

namespace {

// Separates the two halves of a correction key.
constexpr char SEPARATOR = '\x01';

// The separator inside a user's text would split its key in the wrong place, so it is removed.
std::string without_separator(std::string_view text) {
    std::string out(text);
    std::erase(out, SEPARATOR);
    return out;
}

// Only the `from` half is lowercased, so "Teh" and "teh" count as one correction while `to` keeps
// its case.
std::string correction_key(std::string_view from, std::string_view to) {
    return util::to_lower(from) + SEPARATOR + std::string(to);
}

}  // namespace

void CorrectionTracker::record(std::string_view from, std::string_view to) {
    const std::string from_clean = without_separator(from);
    const std::string to_clean = without_separator(to);
    // Trimming follows separator removal, and the equality test compares the trimmed texts before
    // any lowercasing, so "Hello" into "hello" is counted.
    const std::string_view f = util::trim(from_clean);
    const std::string_view t = util::trim(to_clean);
    if (f == t || f.empty() || t.empty()) {
        return;
    }
    std::uint32_t& count = counts_[correction_key(f, t)];
    // The count saturates at the 32-bit maximum instead of wrapping to zero.
    if (count < std::numeric_limits<std::uint32_t>::max()) {
        ++count;
    }
}

void CorrectionTracker::dismiss(std::string_view from, std::string_view to) {
    const std::string from_clean = without_separator(from);
    const std::string to_clean = without_separator(to);
    // Unlike record, blank or equal texts are not filtered out, and dismissing the same pair again
    // stores a duplicate key.
    dismissed_.push_back(correction_key(util::trim(from_clean), util::trim(to_clean)));
}

std::vector<HotwordEntry> CorrectionTracker::suggestions() const {
    // The set views strings owned by dismissed_, which outlives this call, and collapses duplicate
    // dismissals.
    const std::unordered_set<std::string_view> turned_down(dismissed_.begin(), dismissed_.end());
    std::vector<HotwordEntry> out;
    for (const auto& [key, count] : counts_) {
        if (count <= 2 || turned_down.contains(key)) {
            continue;
        }
        // The first separator splits the key. record strips separators from both halves, but a key
        // read from a file may hold none, and such a key is never suggested.
        const std::size_t split = key.find(SEPARATOR);
        if (split == std::string::npos) {
            continue;
        }
        out.push_back(HotwordEntry{key.substr(0, split), key.substr(split + 1)});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const HotwordEntry& a, const HotwordEntry& b) { return a.from < b.from; });
    return out;
}

std::string CorrectionTracker::to_json() const {
    util::Json counts = util::Json::object();
    for (const auto& [key, count] : counts_) {
        counts[key] = count;
    }
    util::Json dismissed = util::Json::array();
    for (const auto& key : dismissed_) {
        dismissed.push_back(key);
    }
    util::Json root = util::Json::object();
    root["counts"] = std::move(counts);
    root["dismissed"] = std::move(dismissed);
    return util::to_compact(root);
}

// Accepted: one object with `counts` (required; an object of integers 0..4294967295, a key
// given twice keeps its last count) and `dismissed` (optional; an array of strings). Other
// members are skipped. `counts` or `dismissed` given twice, a wrong type, a negative,
// fractional or too large count, or anything but white space after the object is an error.
util::Result<CorrectionTracker> CorrectionTracker::from_json(std::string_view text) {
    // The callback singles out the two top-level members that the rule above forbids repeating.
    auto parsed = util::parse_lenient_duplicates(
        text, [](int depth, std::string_view key) { return depth == 0 && (key == "counts" || key == "dismissed"); });
    if (!parsed.ok()) {
        return parsed.error();
    }
    const util::Json& root = *parsed;
    if (!root.is_object()) {
        return util::Error(fmt::format("invalid type: {}, expected struct CorrectionTracker", util::type_name(root)));
    }

    CorrectionTracker tracker;
    // get_object fails on a `counts` of the wrong type and yields a null pointer when the member
    // is absent, which is why there are two separate checks.
    auto counts = util::get_object(root, "counts");
    if (!counts.ok()) {
        return counts.error();
    }
    if (*counts == nullptr) {
        return util::Error("missing field `counts`");
    }
    for (const auto& [key, value] : (*counts)->items()) {
        // The label names the offending key, so a bad count's error says which correction it
        // belonged to.
        auto count = util::as_u32(value, fmt::format("count of {}", util::debug_quoted(key)));
        if (!count.ok()) {
            return count.error();
        }
        tracker.counts_[key] = *count;
    }

    auto dismissed = util::get_array(root, "dismissed");
    if (!dismissed.ok()) {
        return dismissed.error();
    }
    if (*dismissed != nullptr) {
        for (const auto& value : **dismissed) {
            auto key = util::as_string(value, "dismissed key");
            if (!key.ok()) {
                return key.error();
            }
            tracker.dismissed_.push_back(std::move(key).value());
        }
    }
    return tracker;
}

CorrectionTracker CorrectionTracker::load(const std::filesystem::path& path) {
    auto bytes = config::json_io::read_record(path);
    if (!bytes) return {};
    auto tracker =
        util::is_valid_utf8(*bytes) ? from_json(*bytes) : util::Result<CorrectionTracker>(util::Error("invalid UTF-8"));
    if (!tracker) {
        // The rejected bytes are set aside with the reason before an empty tracker takes their
        // place.
        config::json_io::keep_bad_copy(path, *bytes, tracker.error());
        return {};
    }
    return std::move(tracker).value();
}

}  // namespace corvane::hotwords
