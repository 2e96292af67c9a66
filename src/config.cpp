/*
 * Locates the data directory, and reads and writes the settings record. A single field table
 * drives both accepted JSON forms: an object keyed by field name, or an array read by position.
 * `settings_from_json` picks the form before parsing so that the duplicate-key policy knows how
 * the lists are addressed. `load_checked` falls back to defaults when the file is unreadable or
 * invalid and keeps a copy of the bad bytes. `set_aside_notice` turns that outcome into the user's
 * message. `to_json` writes the fields back in the table's order.
 */
#include "config.h"

#include "config_json.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace corvane::config {
namespace {

using json_io::invalid_type;
using json_io::missing_field;

// A null pointer and an empty string both count as absent.
std::optional<std::string> non_empty(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> account_home() {
    // sysconf gives -1 when there is no limit, and a 16384-byte buffer is used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A lookup error, or no entry for the user, gives no home; otherwise pw_dir points into buf,
    // so it is copied before returning.
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return non_empty(found->pw_dir);
}

// ---- reading -------------------------------------------------------------------------------

util::Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

// The value must be a string naming a known variant. For example, "fast" for engine gives "unknown
// variant `fast`, expected `whisper` or `parakeet_en`".
template <typename Enum>
util::Result<Enum> read_enum(const Json& value, std::optional<Enum> (*from_string)(std::string_view),
                             std::string_view expected) {
    if (!value.is_string()) return invalid_type(value, "a string");
    const auto& text = value.get_ref<const std::string&>();
    if (auto parsed = from_string(text)) return *parsed;
    return util::Error(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

// Every member must be a string; the first non-string fails the whole map.
util::Result<std::map<std::string, std::string>> read_string_map(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "a map");
    std::map<std::string, std::string> out;
    for (const auto& [key, member] : value.items()) {
        auto text = read_string(member);
        if (!text) return text.error();
        out[key] = std::move(*text);
    }
    return out;
}

// A list item: an object whose two keys must both be present; other keys are skipped.
template <typename Item>
util::Result<std::vector<Item>> read_pairs(const Json& value, std::string_view record, std::string_view first_key,
                                           std::string_view second_key, std::string Item::*first,
                                           std::string Item::*second) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<Item> out;
    out.reserve(value.size());
    for (const Json& element : value) {
        // A non-object item is reported under the record's name, for example "struct
        // HotwordEntry".
        if (!element.is_object()) return invalid_type(element, record);
        Item item;
        bool have_first = false;
        bool have_second = false;
        for (const auto& [key, member] : element.items()) {
            // Other keys are skipped unread, so their types do not matter.
            if (key != first_key && key != second_key) continue;
            auto text = read_string(member);
            if (!text) return text.error();
            if (key == first_key) {
                item.*first = std::move(*text);
                have_first = true;
            } else {
                item.*second = std::move(*text);
                have_second = true;
            }
        }
        // For example, {"from":"a"} fails with the missing field "to".
        if (!have_first) return missing_field(first_key);
        if (!have_second) return missing_field(second_key);
        out.push_back(std::move(item));
    }
    return out;
}

using FieldReader = std::function<util::Result<void>(Settings&, const Json&)>;

// Writes the target only when the read succeeded.
template <typename T>
util::Result<void> assign(T& target, util::Result<T> read) {
    if (!read) return read.error();
    target = std::move(*read);
    return util::ok();
}

struct Field {
    std::string_view key;
    FieldReader read;
};

const std::array<Field, 14>& fields() {
    // The order here fixes the array form's positions: hotwords is index 9 and snippets index 10,
    // as settings_duplicate_is_error expects. Fourteen entries also cap the array's length.
    static const std::array<Field, 14> table{{
        {"engine",
         [](Settings& s, const Json& v) {
             return assign(s.engine, read_enum<Engine>(v, engine_from_string, "`whisper` or `parakeet_en`"));
         }},
        {"whisper_model", [](Settings& s, const Json& v) { return assign(s.whisper_model, read_string(v)); }},
        {"language", [](Settings& s, const Json& v) { return assign(s.language, read_string(v)); }},
        {"per_language_model",
         [](Settings& s, const Json& v) { return assign(s.per_language_model, read_string_map(v)); }},
        {"ptt_hotkey", [](Settings& s, const Json& v) { return assign(s.ptt_hotkey, read_string(v)); }},
        {"toggle_hotkey", [](Settings& s, const Json& v) { return assign(s.toggle_hotkey, read_string(v)); }},
        {"command_hotkey", [](Settings& s, const Json& v) { return assign(s.command_hotkey, read_string(v)); }},
        {"cleanup",
         [](Settings& s, const Json& v) {
             return assign(s.cleanup,
                           read_enum<CleanupMode>(v, cleanup_mode_from_string, "one of `auto`, `rules_only`, `off`"));
         }},
        {"code_mode", [](Settings& s, const Json& v) { return assign(s.code_mode, read_string(v)); }},
        {"hotwords",
         [](Settings& s, const Json& v) {
             return assign(s.hotwords, read_pairs<HotwordEntry>(v, "struct HotwordEntry", "from", "to",
                                                                &HotwordEntry::from, &HotwordEntry::to));
         }},
        {"snippets",
         [](Settings& s, const Json& v) {
             return assign(s.snippets, read_pairs<SnippetEntry>(v, "struct SnippetEntry", "trigger", "text",
                                                                &SnippetEntry::trigger, &SnippetEntry::text));
         }},
        {"paused",
         [](Settings& s, const Json& v) -> util::Result<void> {
             if (!v.is_boolean()) return invalid_type(v, "a boolean");
             s.paused = v.get<bool>();
             return util::ok();
         }},
        {"llm_model", [](Settings& s, const Json& v) { return assign(s.llm_model, read_string(v)); }},
        {"input_device", [](Settings& s, const Json& v) { return assign(s.input_device, read_string(v)); }},
    }};
    return table;
}

// A linear search; unknown keys give nullptr, and settings_from_value skips them.
const Field* field_named(std::string_view key) {
    const auto& table = fields();
    auto it = std::find_if(table.begin(), table.end(), [&](const Field& f) { return f.key == key; });
    return it == table.end() ? nullptr : &*it;
}

// Repeated keys: an error at the top level and for the two keys of a list item; inside
// `per_language_model` (and inside skipped members) the last one wins. In the array form the
// lists are reached by their positions.
bool settings_duplicate_is_error(const util::DuplicateKey& dup, bool array_form) {
    // An empty path is the top-level object.
    if (dup.path.empty()) return true;
    // A path of two entries is the list's name or position followed by the item's index.
    if (dup.path.size() != 2) return false;
    const std::string& list = dup.path[0];
    if (list == (array_form ? "9" : "hotwords")) return dup.key == "from" || dup.key == "to";
    if (list == (array_form ? "10" : "snippets")) return dup.key == "trigger" || dup.key == "text";
    return false;
}

bool starts_as_array(std::string_view text) {
    // The reader skips a byte-order mark, so the form is decided by what follows it.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Empty or whitespace-only text counts as the object form.
    const auto first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '[';
}

}  // namespace

// ---- data directory ---------------------------------------------------------------------------

std::filesystem::path data_dir_from(const DataDirSources& sources) {
    auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    // HOME is preferred; the account's home is used only when HOME is absent or empty.
    const std::optional<std::string>& home = present(sources.home) ? sources.home : sources.account_home;
    if (!present(home)) {
        // With no home at all, the directory is relative to the working directory.
        return std::filesystem::path(".") / BUNDLE_ID;
    }
    // A relative XDG_DATA_HOME is ignored. data_dir fills this only off Apple, but a caller that
    // supplies an absolute value makes it win on every platform.
    if (present(sources.xdg_data_home) && std::filesystem::path(*sources.xdg_data_home).is_absolute()) {
        return std::filesystem::path(*sources.xdg_data_home) / BUNDLE_ID;
    }
#ifdef __APPLE__
    return std::filesystem::path(*home) / "Library/Application Support" / BUNDLE_ID;
#else
    // For example, home "/home/u" gives "/home/u/.local/share/" followed by BUNDLE_ID.
    return std::filesystem::path(*home) / ".local/share" / BUNDLE_ID;
#endif
}

std::filesystem::path data_dir() {
    DataDirSources sources;
#ifndef __APPLE__
    sources.xdg_data_home = non_empty(std::getenv("XDG_DATA_HOME"));
#endif
    sources.home = non_empty(std::getenv("HOME"));
    // The account database is asked only when HOME is unset or empty.
    if (!sources.home) sources.account_home = account_home();
    return data_dir_from(sources);
}

// ---- enumerations and languages ---------------------------------------------------------------

std::string_view to_string(Engine engine) { return engine == Engine::ParakeetEn ? "parakeet_en" : "whisper"; }

// Auto, and any value outside the enumeration, gives "auto".
std::string_view to_string(CleanupMode mode) {
    switch (mode) {
        case CleanupMode::RulesOnly:
            return "rules_only";
        case CleanupMode::Off:
            return "off";
        case CleanupMode::Auto:
            break;
    }
    return "auto";
}

std::optional<Engine> engine_from_string(std::string_view text) {
    if (text == "whisper") return Engine::Whisper;
    if (text == "parakeet_en") return Engine::ParakeetEn;
    return std::nullopt;
}

std::optional<CleanupMode> cleanup_mode_from_string(std::string_view text) {
    if (text == "auto") return CleanupMode::Auto;
    if (text == "rules_only") return CleanupMode::RulesOnly;
    if (text == "off") return CleanupMode::Off;
    return std::nullopt;
}

bool is_valid_language(std::string_view code) {
    return std::any_of(LANGUAGES.begin(), LANGUAGES.end(), [&](const Language& l) { return l.code == code; });
}

// ---- Settings ---------------------------------------------------------------------------------

util::Result<Settings> settings_from_value(const Json& value) {
    Settings settings;
    // Keys are read in the object's item order; absent keys keep their defaults, unknown keys are
    // skipped, and the first failing field ends the read.
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const Field* field = field_named(key);
            if (field == nullptr) continue;
            TRY(field->read(settings, member));
        }
        return settings;
    }
    if (value.is_array()) {
        const auto& table = fields();
        // More than 14 elements are rejected. A shorter array fills the leading fields only, so
        // ["parakeet_en"] sets just the engine.
        if (value.size() > table.size()) {
            return util::Error(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            TRY(table[i].read(settings, value[i]));
        }
        return settings;
    }
    return invalid_type(value, "struct Settings");
}

util::Result<Settings> settings_from_json(std::string_view text) {
    // The form is settled before parsing, so the duplicate policy can tell "9" and "10" from the
    // list names.
    const bool array_form = starts_as_array(text);
    auto value = util::parse_with_duplicate_policy(
        text, [array_form](const util::DuplicateKey& dup) { return settings_duplicate_is_error(dup, array_form); });
    if (!value) return value.error();
    return settings_from_value(*value);
}

Settings Settings::load(const std::filesystem::path& path) { return load_checked(path).settings; }

Settings::Loaded Settings::load_checked(const std::filesystem::path& path) {
    std::optional<SetAside> set_aside;
    auto bytes = json_io::read_record(path, &set_aside);
    // When the record cannot be read, the defaults are used, together with whatever read_record
    // reported in set_aside.
    if (!bytes) return Loaded{Settings{}, std::move(set_aside)};
    // Invalid UTF-8 takes the same path as unreadable JSON: defaults, plus a kept copy of the
    // bytes.
    auto settings =
        util::is_valid_utf8(*bytes) ? settings_from_json(*bytes) : util::Result<Settings>(util::Error("invalid UTF-8"));
    if (!settings) return Loaded{Settings{}, json_io::keep_bad_copy(path, *bytes, settings.error())};
    // An unknown language code is replaced by "auto" without setting the file aside.
    if (!is_valid_language(settings->language)) {
        settings->language = "auto";
    }
    return Loaded{std::move(*settings), std::nullopt};
}

Notice set_aside_notice(const SetAside& set_aside) {
    const std::string name = set_aside.file.filename().string();
    std::string body = "Corvane could not read " + set_aside.file.string() + " (" + set_aside.problem +
                       "), so it is using the default settings: your own hotwords, snippets and model choices are "
                       "not in use.";
    // The message says whether a copy of the bad bytes could be kept.
    body += set_aside.copy ? " What the file held is kept in " + set_aside.copy->string() + "."
                           : " Its contents could not be kept.";
    return Notice{"Corvane started with default settings",
                  body + " Choosing your settings again saves a new " + name + "."};
}

util::Result<void> Settings::save(const std::filesystem::path& path) const {
    auto temp = path;
    // For "settings.json" this gives "settings.json.tmp" next to it.
    temp.replace_extension("json.tmp");
    return util::write_atomic_via(path, temp, to_pretty_json());
}

// The per-language entry for the current language wins over whisper_model.
const std::string& Settings::effective_whisper_model() const {
    auto it = per_language_model.find(language);
    return it != per_language_model.end() ? it->second : whisper_model;
}

Json Settings::to_json() const {
    // Turns a list into objects with the two given keys, using the member pointers to pick the
    // values.
    auto pairs = [](const auto& items, const char* a, const char* b, auto first, auto second) {
        Json list = Json::array();
        for (const auto& item : items) {
            Json entry = Json::object();
            entry[a] = item.*first;
            entry[b] = item.*second;
            list.push_back(std::move(entry));
        }
        return list;
    };
    Json out = Json::object();
    out["engine"] = to_string(engine);
    out["whisper_model"] = whisper_model;
    out["language"] = language;
    // An empty map is still written, as an empty object.
    out["per_language_model"] = Json::object();
    for (const auto& [code, model] : per_language_model) out["per_language_model"][code] = model;
    out["ptt_hotkey"] = ptt_hotkey;
    out["toggle_hotkey"] = toggle_hotkey;
    out["command_hotkey"] = command_hotkey;
    out["cleanup"] = to_string(cleanup);
    out["code_mode"] = code_mode;
    out["hotwords"] = pairs(hotwords, "from", "to", &HotwordEntry::from, &HotwordEntry::to);
    out["snippets"] = pairs(snippets, "trigger", "text", &SnippetEntry::trigger, &SnippetEntry::text);
    out["paused"] = paused;
    out["llm_model"] = llm_model;
    out["input_device"] = input_device;
    return out;
}

std::string Settings::to_pretty_json() const { return util::to_pretty(to_json()); }

std::string Settings::to_compact_json() const { return util::to_compact(to_json()); }

}  // namespace corvane::config
