#pragma once

#include "config_json.h"
#include "util/json_fwd.h"
#include "util/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's data directory, the user settings record (settings.json) and the deployment
// configuration (config.toml).
namespace corvane::config {

using Json = util::Json;

inline constexpr std::string_view BUNDLE_ID = "app.corvane.Corvane";

// The folder that holds every file the app keeps for the user. Computed at every call, never created.
std::filesystem::path data_dir();

// How a module finds the data directory: called at every use, never cached. Production passes
// `data_dir`, the one reader of the environment; tests pass a folder of their own.
using DataDirProvider = std::function<std::filesystem::path()>;

// What the data directory is derived from; `data_dir` fills this from the environment and the
// user database. An unset or empty value counts as absent.
struct DataDirSources {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> account_home;
};
std::filesystem::path data_dir_from(const DataDirSources& sources);

enum class Engine : std::uint8_t { Whisper = 0, ParakeetEn = 1 };
enum class CleanupMode : std::uint8_t { Auto = 0, RulesOnly = 1, Off = 2 };

std::string_view to_string(Engine engine);
std::string_view to_string(CleanupMode mode);
std::optional<Engine> engine_from_string(std::string_view text);
std::optional<CleanupMode> cleanup_mode_from_string(std::string_view text);

struct HotwordEntry {
    std::string from;
    std::string to;
    bool operator==(const HotwordEntry&) const = default;
};

struct SnippetEntry {
    std::string trigger;
    std::string text;
    bool operator==(const SnippetEntry&) const = default;
};

struct Language {
    std::string_view code;
    std::string_view name;
};

inline constexpr std::array<Language, 31> LANGUAGES{{
    {"auto", "Auto-detect"}, {"ar", "Arabic"},    {"zh", "Chinese"},
    {"cs", "Czech"},         {"da", "Danish"},    {"nl", "Dutch"},
    {"en", "English"},       {"fi", "Finnish"},   {"fr", "French"},
    {"de", "German"},        {"el", "Greek"},     {"he", "Hebrew"},
    {"hi", "Hindi"},         {"hu", "Hungarian"}, {"id", "Indonesian"},
    {"it", "Italian"},       {"ja", "Japanese"},  {"ko", "Korean"},
    {"ms", "Malay"},         {"no", "Norwegian"}, {"pl", "Polish"},
    {"pt", "Portuguese"},    {"ro", "Romanian"},  {"ru", "Russian"},
    {"es", "Spanish"},       {"sv", "Swedish"},   {"tl", "Tagalog / Filipino"},
    {"th", "Thai"},          {"tr", "Turkish"},   {"uk", "Ukrainian"},
    {"vi", "Vietnamese"},
}};

// True when `code` is one of the codes of LANGUAGES, byte for byte.
bool is_valid_language(std::string_view code);

// The user's settings. A default-constructed value holds every default; copies are deep.
struct Settings {
    Engine engine = Engine::Whisper;
    std::string whisper_model = "large-v3-turbo";
    std::string language = "auto";
    std::map<std::string, std::string> per_language_model;
    std::string ptt_hotkey = "AltRight";
    std::string toggle_hotkey = "ControlLeft+AltLeft+Space";
    std::string command_hotkey = "AltRight+ShiftRight";
    CleanupMode cleanup = CleanupMode::Auto;
    std::string code_mode = "auto";
    std::vector<HotwordEntry> hotwords{{"john", "Jon"}, {"post gress", "Postgres"}};
    std::vector<SnippetEntry> snippets;
    bool paused = false;
    std::string llm_model;
    std::string input_device;

    bool operator==(const Settings&) const = default;

    // Reads settings.json. Never fails: anything unreadable or invalid gives the defaults (an
    // invalid file is first copied to "<name>.bad"); an unknown language alone is reset to "auto".
    static Settings load(const std::filesystem::path& path);
    // `load`, and what it set aside, if anything, so that start-up can tell the user.
    struct Loaded;
    static Loaded load_checked(const std::filesystem::path& path);
    // Writes the pretty form through a temporary file that replaces `path` in one move.
    util::Result<void> save(const std::filesystem::path& path) const;

    // The Whisper model in force: the per-language entry for `language`, else `whisper_model`.
    const std::string& effective_whisper_model() const;

    Json to_json() const;
    std::string to_pretty_json() const;   // the settings.json form
    std::string to_compact_json() const;  // the form of command replies
};

struct Settings::Loaded {
    Settings settings;
    std::optional<SetAside> set_aside;
};

// What start-up tells the user once about a settings file it could not use: a title and a body
// that name the copy kept.
struct Notice {
    std::string title;
    std::string body;
};
Notice set_aside_notice(const SetAside& set_aside);

// The reader of a Settings record from JSON text: unknown keys skipped, absent keys defaulted,
// any wrong type, unknown enumeration value or repeated top-level key an error.
util::Result<Settings> settings_from_json(std::string_view text);
// The same rules on a value already parsed.
util::Result<Settings> settings_from_value(const Json& value);

// The deployment configuration, read once at start-up from config.toml.
struct AppConfig {
    std::string model_base_url = "https://huggingface.co";
    std::string sentry_dsn;

    bool operator==(const AppConfig&) const = default;

    // Reads one config.toml: a file-reading error or the TOML reader's error.
    static util::Result<AppConfig> load(const std::filesystem::path& path);

    // The places searched at start-up, in order: the resource folder (<prefix>/share/corvane
    // for <prefix>/bin/corvane) and beside the executable; never the working directory. A place
    // that cannot be determined is absent.
    static std::vector<std::optional<std::filesystem::path>> candidates();
    static std::vector<std::optional<std::filesystem::path>> candidates_for(
        const std::optional<std::filesystem::path>& executable);

    // Tries each candidate in turn and keeps the first that reads; logs where it came from, or
    // warns and gives the defaults when none does.
    struct Found;
    static Found load_first(const std::vector<std::optional<std::filesystem::path>>& candidates);
};

struct AppConfig::Found {
    AppConfig config;
    std::optional<std::filesystem::path> source;
};

}  // namespace corvane::config
