/*
 * Tests for the config module: the data-folder rule, the language table, the JSON settings record
 * and the config.toml search. Settings tests cover saving with exact bytes and private
 * permissions, strict and lenient loading, reader error texts, and falling back to defaults. On
 * that fallback the rejected file is set aside as "<name>.bad" and one warning names it. Most
 * tests work in a fresh ScratchDir, and the shared fixtures DEFAULT_FILE and customised() give
 * known records. LogCapture and the LogLines class below capture logger output so tests can assert
 * on it.
 */
#include "config.h"

#include "fakes/log_capture.h"
#include "fakes/scratch_dir.h"
#include "hotwords.h"
#include "stats.h"
#include "util/json.h"
#include "util/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <map>

#include <fmt/ranges.h>

using corvane::config::AppConfig;
using corvane::config::CleanupMode;
using corvane::config::DataDirSources;
using corvane::config::Engine;
using corvane::config::HotwordEntry;
using corvane::config::Settings;
using corvane::config::SnippetEntry;
using corvane::testing::ScratchDir;
namespace config = corvane::config;
namespace fs = std::filesystem;

namespace {

// Exact bytes a default Settings saves: two-space indent, keys in a fixed order and no trailing
// newline. Tests compare byte for byte, so changing a default, the key order or the indent means
// changing this text too.
constexpr std::string_view DEFAULT_FILE = R"({
  "engine": "whisper",
  "whisper_model": "large-v3-turbo",
  "language": "auto",
  "per_language_model": {},
  "ptt_hotkey": "AltRight",
  "toggle_hotkey": "ControlLeft+AltLeft+Space",
  "command_hotkey": "AltRight+ShiftRight",
  "cleanup": "auto",
  "code_mode": "auto",
  "hotwords": [
    {
      "from": "john",
      "to": "Jon"
    },
    {
      "from": "post gress",
      "to": "Postgres"
    }
  ],
  "snippets": [],
  "paused": false,
  "llm_model": "",
  "input_device": ""
})";

// Builds a record where every field differs from its default. Its strings carry quotes, a
// backslash, tab, newline, non-ASCII text and control bytes, so a round trip also tests escaping.
// The "fr" entry maps to an empty string, which must survive as empty rather than vanish.
Settings customised() {
    Settings s;
    s.engine = Engine::ParakeetEn;
    s.whisper_model = "small";
    s.language = "de";
    s.per_language_model = {{"de", "medium"}, {"fr", ""}};
    s.cleanup = CleanupMode::RulesOnly;
    s.code_mode = "on";
    s.hotwords = {{"a \"quoted\" \\ word", "tab\there\nnew line"}, {"ünïcödé 日本", "\x01\x1f\x7f"}};
    s.snippets = {{"my sig", "Best,\nJon"}};
    s.paused = true;
    s.llm_model = "llama-3.2-3b-instruct-q4_k_m";
    s.input_device = "USB Mic";
    return s;
}

// ---- data directory ----------------------------------------------------------------------------

TEST(DataDir, FollowsTheHomeRuleInsideTheApplicationDataFolder) {
    // One row per combination of the three optional sources, with the folder data_dir_from must
    // return.
    struct Case {
        DataDirSources sources;
        fs::path expected;
    };
    // An absolute first source wins; a relative or empty one is ignored as if absent. An empty or
    // absent second source falls through to the third. The last two rows show that an absolute
    // first source alone is not enough: with neither of the other two sources the result is the
    // relative "./app.corvane.Corvane".
    const Case cases[] = {
        {{"/xdg", "/home/u", "/acct"}, "/xdg/app.corvane.Corvane"},
        {{"relative/xdg", "/home/u", "/acct"}, "/home/u/.local/share/app.corvane.Corvane"},
        {{"", "/home/u", "/acct"}, "/home/u/.local/share/app.corvane.Corvane"},
        {{std::nullopt, "/home/u", "/acct"}, "/home/u/.local/share/app.corvane.Corvane"},
        {{std::nullopt, "", "/acct"}, "/acct/.local/share/app.corvane.Corvane"},
        {{std::nullopt, std::nullopt, "/acct"}, "/acct/.local/share/app.corvane.Corvane"},
        {{std::nullopt, std::nullopt, ""}, "./app.corvane.Corvane"},
        {{"/xdg", std::nullopt, std::nullopt}, "./app.corvane.Corvane"},
        {{std::nullopt, std::nullopt, std::nullopt}, "./app.corvane.Corvane"},
    };
    // The expected path is streamed so a failing row can be identified among the others.
    for (const auto& c : cases) {
        EXPECT_EQ(config::data_dir_from(c.sources), c.expected) << c.expected;
    }
}

TEST(DataDir, ReadsTheEnvironmentAtEveryCallAndCreatesNothing) {
    // The scratch folder is created in this process, so the emptiness check below can run after
    // the child has exited.
    ScratchDir dir;
    // The environment changes in a child process only; this one's stays as it is.
    EXPECT_EXIT(
        {
            setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
            const bool first = config::data_dir() == dir / "app.corvane.Corvane";
            setenv("XDG_DATA_HOME", (dir / "other").c_str(), 1);
            const bool second = config::data_dir() == dir / "other" / "app.corvane.Corvane";
            std::exit(first && second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Back in the parent, an empty scratch folder shows data_dir only computed paths and created
    // neither folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- languages and enumerations -----------------------------------------------------------------

TEST(Languages, TableAndValidity) {
    // The count and the entry at index 26 pin both the table's size and its order, not just its
    // contents.
    ASSERT_EQ(config::LANGUAGES.size(), 31u);
    EXPECT_EQ(config::LANGUAGES.front().code, "auto");
    EXPECT_EQ(config::LANGUAGES.front().name, "Auto-detect");
    EXPECT_EQ(config::LANGUAGES[26].name, "Tagalog / Filipino");
    EXPECT_EQ(config::LANGUAGES.back().code, "vi");
    // Every code in the table must pass is_valid_language; the next line shows the check is exact:
    // case-sensitive, no trimming, and the empty string is refused.
    for (const auto& l : config::LANGUAGES) EXPECT_TRUE(config::is_valid_language(l.code)) << l.code;
    for (std::string_view bad : {"EN", "en ", "", "xx", "Auto"}) EXPECT_FALSE(config::is_valid_language(bad)) << bad;
}

// ---- the file form -----------------------------------------------------------------------------

TEST(SettingsSave, DefaultRecordIsTheGoldenBytesAndReadsBack) {
    // The target's parent folders do not exist yet, so save must create them.
    ScratchDir dir;
    const auto file = dir / "not-yet" / "data" / "settings.json";
    ASSERT_TRUE(Settings{}.save(file));
    EXPECT_EQ(ScratchDir::read(file), std::string(DEFAULT_FILE));
    // Save writes through "settings.json.tmp"; that temporary must be gone after success.
    EXPECT_FALSE(fs::exists(dir / "not-yet" / "data" / "settings.json.tmp"));
    EXPECT_EQ(Settings::load(file), Settings{});
}

// settings.json holds hotwords and snippets, stats.json what was dictated when: both are
// readable by their owner only, whatever the umask.
TEST(SettingsSave, SettingsAndStatisticsAreWrittenPrivately) {
    // umask 0 means the permissions checked below come from the save code itself, not from a mask
    // that happens to strip them.
    ScratchDir dir;
    const mode_t old_mask = ::umask(0);
    const Settings settings;
    const corvane::stats::Stats stats;
    const bool settings_saved = settings.save(dir / "data" / "settings.json").ok();
    const bool stats_saved = stats.save(dir / "data" / "stats.json").ok();
    ::umask(old_mask);
    ASSERT_TRUE(settings_saved && stats_saved);
    for (const char* name : {"data", "data/settings.json", "data/stats.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        // The folder that save created must be 0700 and both files 0600.
        EXPECT_EQ(st.st_mode & 0777, std::string_view(name) == "data" ? 0700u : 0600u) << name;
    }
}

TEST(SettingsSave, EveryFieldRoundTripsWithEscapes) {
    ScratchDir dir;
    const auto file = dir / "settings.json";
    const Settings original = customised();
    ASSERT_TRUE(original.save(file));
    // Only fragments are searched, so the rest of the layout can change without breaking this
    // test.
    const auto bytes = *ScratchDir::read(file);
    EXPECT_NE(bytes.find(R"("a \"quoted\" \\ word")"), std::string::npos);
    EXPECT_NE(bytes.find(R"("\u0001\u001f)"), std::string::npos);
    EXPECT_NE(bytes.find("\"ünïcödé 日本\""), std::string::npos);
    // Map members sit one level deeper, at four spaces, each but the last followed by a comma.
    EXPECT_NE(bytes.find("    \"de\": \"medium\",\n"), std::string::npos);
    EXPECT_EQ(Settings::load(file), original);
}

TEST(SettingsSave, CompactFormHasNoWhitespace) {
    // Same key order as DEFAULT_FILE, with no spaces or newlines anywhere.
    EXPECT_EQ(
        Settings{}.to_compact_json(),
        R"({"engine":"whisper","whisper_model":"large-v3-turbo","language":"auto","per_language_model":{},)"
        R"("ptt_hotkey":"AltRight","toggle_hotkey":"ControlLeft+AltLeft+Space","command_hotkey":"AltRight+ShiftRight",)"
        R"("cleanup":"auto","code_mode":"auto","hotwords":[{"from":"john","to":"Jon"},{"from":"post gress","to":"Postgres"}],)"
        R"("snippets":[],"paused":false,"llm_model":"","input_device":""})");
}

TEST(SettingsSave, FailuresAreReportedAndKeepThePreviousFile) {
    ScratchDir dir;
    const auto file = dir / "settings.json";
    // A non-default record is saved first, so the later comparison can tell if the failed save
    // damaged it.
    ASSERT_TRUE(customised().save(file));
    // A folder at the temporary's path makes the write of the temporary fail before the real file
    // is touched.
    fs::create_directory(dir / "settings.json.tmp");  // the temporary cannot be written
    auto failed = Settings{}.save(file);
    ASSERT_FALSE(failed);
    // The failure carries a non-empty outer message, not just a false result.
    EXPECT_FALSE(failed.error().outer().empty());
    EXPECT_EQ(Settings::load(file), customised());

    // A regular file where a parent folder must go makes creating the folders fail.
    dir.write("blocker", "a file where a folder must be");
    EXPECT_FALSE(Settings{}.save(dir / "blocker" / "settings.json"));
}

// ---- loading -----------------------------------------------------------------------------------

TEST(SettingsLoad, MalformedInputGivesTheCompleteDefaultRecordAndKeepsACopy) {
    // Each input starts with a valid non-default member, so a mixture would show.
    const std::string_view cases[] = {
        R"({"paused": true, "engine": "parakeet"})",
        R"({"paused": true, "engine": "Whisper"})",
        R"({"paused": true, "cleanup": "rules-only"})",
        R"({"paused": true, "engine": 1})",
        R"({"paused": true, "language": null})",
        R"({"paused": true, "whisper_model": 5})",
        R"({"paused": true, "paused": true})",
        R"({"paused": "true"})",
        R"({"paused": true, "per_language_model": {"de": 1}})",
        R"({"paused": true, "per_language_model": ["de"]})",
        R"({"paused": true, "hotwords": {"from": "a", "to": "b"}})",
        R"({"paused": true, "hotwords": [{"from": "a"}]})",
        R"({"paused": true, "hotwords": [{"to": "b"}]})",
        R"({"paused": true, "hotwords": [{"from": "a", "to": "b", "from": "c"}]})",
        R"({"paused": true, "hotwords": ["a"]})",
        R"({"paused": true, "snippets": [{"trigger": "a", "text": null}]})",
        R"({"paused": true, "snippets": [{"trigger": "a", "text": "b", "text": "c"}]})",
        R"({"paused": true} x)",
        R"({"paused": true}})",
        R"({"paused": true)",
        R"({"paused": true,})",
        "{\"paused\": true, \"llm_model\": \"\xff\"}",
        R"("settings")",
        "42",
        "null",
        "",
        R"(["parakeet_en","small","de",{},"a","b","c","off","on",[],[],true,"x","y","extra"])",
        R"(["parakeet_en", 5])",
        "// comment\n{\"paused\": true}",
        // A NUL ends nothing: what follows it is still part of the file.
        std::string_view("{\"paused\": true}\0garbage", 24),
        // After a byte-order mark the array form still refuses a repeated key in a list item.
        "\xEF\xBB\xBF[\"parakeet_en\",\"small\",\"de\",{},\"a\",\"b\",\"c\",\"off\",\"on\","
        "[{\"from\":\"a\",\"to\":\"b\",\"from\":\"c\"}]]",
    };
    // Each input gets a fresh folder that already holds an older "settings.json.bad". The loaded
    // record must equal a fresh default, not a partly applied one. The older copy must be replaced
    // by the rejected input, and the original file must be left as it was. The cases include a
    // repeated top-level key, a wrong type or variant, trailing text, a trailing comma, a comment,
    // too many or mistyped array items, and a repeated key inside a list item.
    for (std::string_view input : cases) {
        ScratchDir dir;
        const auto file = dir.write("settings.json", input);
        dir.write("settings.json.bad", "an older copy");
        EXPECT_EQ(Settings::load(file), Settings{}) << input;
        EXPECT_EQ(ScratchDir::read(dir / "settings.json.bad"), std::string(input)) << input;
        EXPECT_EQ(ScratchDir::read(file), std::string(input)) << "the file itself stays untouched";
    }
}

// Falling back to the defaults is never silent: one warning names the file, what is wrong with
// it and where its contents went, so a user who lost their hotwords can find them again.
TEST(RecordFiles, FallingBackToTheDefaultsLogsOneWarningNamingTheFileAndItsCopy) {
    // name picks the loader from the map below; make builds the broken file in the scratch folder.
    struct Case {
        const char* name;
        std::function<void(ScratchDir&)> make;
        const char* problem;  // part of the warning's explanation
    };
    const Case cases[] = {
        {"settings.json", [](ScratchDir& d) { d.write("settings.json", R"({"engine": "parakeet"})"); },
         "unknown variant `parakeet`"},
        {"settings.json", [](ScratchDir& d) { d.write("settings.json", "\xff"); }, "invalid UTF-8"},
        {"settings.json", [](ScratchDir& d) { d.write("settings.json/inside", "kept"); }, "cannot be read"},
        {"stats.json", [](ScratchDir& d) { d.write("stats.json", "[1, 2"); }, "is not valid"},
        {"corrections.json", [](ScratchDir& d) { d.write("corrections.json", "{\"counts\": 5"); }, "is not valid"},
    };
    // Keyed by file name so one case table drives all three record types; at() throws if a case
    // names a file with no loader.
    const std::map<std::string, std::function<void(const fs::path&)>> loaders{
        {"settings.json", [](const fs::path& p) { (void)Settings::load(p); }},
        {"stats.json", [](const fs::path& p) { (void)corvane::stats::Stats::load(p); }},
        {"corrections.json", [](const fs::path& p) { (void)corvane::hotwords::CorrectionTracker::load(p); }},
    };
    for (const Case& c : cases) {
        // Labels every failure with the file and the expected problem, since the same assertions
        // run for each case.
        SCOPED_TRACE(fmt::format("{}: {}", c.name, c.problem));
        // The capture starts before the file is built and loaded, so the warning count below
        // covers the whole load.
        corvane::testing::LogCapture log;
        ScratchDir dir;
        c.make(dir);
        const auto file = dir / c.name;
        loaders.at(c.name)(file);
        const auto lines = log.lines();
        // Exactly one line is allowed; on failure all captured lines are printed joined so extra
        // warnings can be seen.
        ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_TRUE(lines[0].starts_with("WARN")) << lines[0];
        // The warning carries the config log target followed by the file's full path and a space.
        EXPECT_NE(lines[0].find("corvane_lib::config] " + file.string() + " "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.problem), std::string::npos) << lines[0];
        // The path of the ".bad" copy appears in the same line, so the user knows where the old
        // contents went.
        EXPECT_NE(lines[0].find(file.string() + ".bad"), std::string::npos) << lines[0];
    }

    // A valid file and a missing one log nothing.
    corvane::testing::LogCapture log;
    // A fresh capture and folder, so lines from the loop cannot leak into the check below.
    ScratchDir dir;
    (void)Settings::load(dir / "settings.json");
    (void)Settings::load(dir.write("settings.json", "{}"));
    // A missing file and an empty object both load without a single log line.
    EXPECT_TRUE(log.lines().empty());
}

TEST(SettingsLoad, MissingFileGivesDefaultsWithoutACopy) {
    ScratchDir dir;
    // A missing file gives a fresh default record.
    EXPECT_EQ(Settings::load(dir / "settings.json"), Settings{});
    // A missing parent folder is treated the same way as a missing file.
    EXPECT_EQ(Settings::load(dir / "no-folder" / "settings.json"), Settings{});
    // The folder stays empty, so no ".bad" copy was made and no folder was created.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Every record file: one that exists but cannot be read is set aside as "<name>.bad" before the
// defaults are used, so the next save cannot replace what was never read. (As root nothing is
// unreadable by permission: a folder and a symbolic-link loop stand in for it.)
TEST(RecordFiles, AnUnreadableFileIsSetAsideBeforeTheDefaults) {
    // loads_defaults reports whether the load returned an empty or default record for that type.
    struct Loader {
        const char* name;
        std::function<bool(const fs::path&)> loads_defaults;
    };
    // Each record type has its own test of "is default": equality for Settings, no events for
    // Stats, no counts for CorrectionTracker.
    const Loader loaders[] = {
        {"settings.json", [](const fs::path& p) { return Settings::load(p) == Settings{}; }},
        {"stats.json", [](const fs::path& p) { return corvane::stats::Stats::load(p).events.empty(); }},
        {"corrections.json",
         [](const fs::path& p) { return corvane::hotwords::CorrectionTracker::load(p).counts().empty(); }},
    };
    for (const Loader& loader : loaders) {
        // A folder cannot be read as a file, and a link pointing to its own name cannot be
        // resolved; either one makes the file unreadable even for root.
        for (bool folder : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", loader.name, folder ? "a folder" : "a symbolic-link loop"));
            ScratchDir dir;
            const auto file = dir / loader.name;
            if (folder) {
                dir.write(fs::path(loader.name) / "inside", "kept");
            } else {
                // The link target is the bare file name, relative to the link's own folder, so the
                // link points at itself.
                fs::create_symlink(loader.name, file);
            }
            // An older ".bad" copy already exists and must be replaced by the unreadable entry.
            dir.write(std::string(loader.name) + ".bad", "an older copy");
            EXPECT_TRUE(loader.loads_defaults(file));
            // symlink_status does not follow links, so this also proves a dangling or looping link
            // was moved away, not just that it fails to resolve.
            EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
            const auto bad = dir / (std::string(loader.name) + ".bad");
            if (folder) {
                // The moved folder keeps its contents under the new name.
                EXPECT_EQ(ScratchDir::read(bad / "inside"), "kept");
            } else {
                // A link is moved as a link, not replaced by a copy of what it points to.
                EXPECT_TRUE(fs::is_symlink(bad));
            }
        }
    }
}

TEST(SettingsLoad, PartialAndLenientFiles) {
    Settings paused;
    paused.paused = true;
    Settings no_hotwords;
    // An explicit empty list must load as empty, not be refilled with the default hotwords.
    no_hotwords.hotwords.clear();
    Settings german;
    german.language = "de";
    german.per_language_model = {{"de", "small"}, {"fr", "tiny"}};
    // Every field of customised() is kept except the language, which an invalid value resets to
    // "auto".
    Settings repaired = customised();
    repaired.language = "auto";
    Settings extra_item_keys;
    extra_item_keys.hotwords = {{"a", "b"}};
    extra_item_keys.snippets = {{"t", "x"}};
    // The three positional items fill the first three fields in order; every later field keeps its
    // default.
    Settings from_array;
    from_array.engine = Engine::ParakeetEn;
    from_array.whisper_model = "small";
    from_array.language = "de";

    // Turns customised() into pretty JSON with a different language value.
    auto with_language = [](std::string_view lang) {
        auto text = customised().to_pretty_json();
        // The first match of "de" followed by a comma is the language member: the
        // per_language_model key is followed by a colon instead. Example: "language": "de",
        // becomes "language": "EN", after the four-character replace.
        const auto at = text.find("\"de\",");  // the language member, right after whisper_model
        return text.replace(at, 4, fmt::format("\"{}\"", lang));
    };

    // Lenient cases: surrounding whitespace, unknown keys ignored even with repeated keys inside
    // their values, a repeated per_language_model key where the later value wins, and extra item
    // keys with members in any order. A short array fills fields by position, and an invalid
    // language is reset to "auto" without rejecting the file.
    const std::pair<std::string, Settings> cases[] = {
        {"{}", Settings{}},
        {"  {}\n\n\t\r\n", Settings{}},
        {R"({"paused": true})", paused},
        {R"({"paused": true, "future_key": {"x": [1, 2, {"y": null, "y": 3}]}, "other": null})", paused},
        {R"({"hotwords": []})", no_hotwords},
        {R"({"language": "de", "per_language_model": {"de": "medium", "fr": "tiny", "de": "small"}})", german},
        {R"({"hotwords": [{"x": 1, "from": "a", "to": "b", "x": 2}], "snippets": [{"text": "x", "trigger": "t"}]})",
         extra_item_keys},
        {R"(["parakeet_en", "small", "de"])", from_array},
        {with_language("EN"), repaired},
        {with_language("xx"), repaired},
        {with_language(""), repaired},
    };
    for (const auto& [input, expected] : cases) {
        ScratchDir dir;
        const auto file = dir.write("settings.json", input);
        EXPECT_EQ(Settings::load(file), expected) << input;
        // Lenient loads never make a ".bad" copy.
        EXPECT_FALSE(fs::exists(dir / "settings.json.bad")) << input;
        // Loading never writes back, not even after resetting the language.
        EXPECT_EQ(ScratchDir::read(file), input) << "nothing is written back";
    }
}

// ---- the readers -------------------------------------------------------------------------------

TEST(SettingsReader, ErrorsNameTheProblem) {
    struct Case {
        std::string_view input;
        std::string_view message;
    };
    // Message texts are compared exactly, including the backquotes and the order of expected
    // variants.
    const Case cases[] = {
        {R"({"engine": "parakeet"})", "unknown variant `parakeet`, expected `whisper` or `parakeet_en`"},
        {R"({"cleanup": "none"})", "unknown variant `none`, expected one of `auto`, `rules_only`, `off`"},
        {R"({"hotwords": [{"to": "b"}]})", "missing field `from`"},
        {R"({"snippets": [{"trigger": "b"}]})", "missing field `text`"},
        {R"({"language": null})", "invalid type: null, expected a string"},
        {R"({"paused": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"hotwords": [5]})", "invalid type: integer `5`, expected struct HotwordEntry"},
        {R"({"snippets": [[]]})", "invalid type: sequence, expected struct SnippetEntry"},
        {R"("x")", "invalid type: string \"x\", expected struct Settings"},
        {R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15])", "invalid length 15, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto parsed = config::settings_from_json(c.input);
        ASSERT_FALSE(parsed) << c.input;
        EXPECT_EQ(parsed.error().outer(), c.message);
    }
    // A repeated top-level key is refused even when both values agree.
    EXPECT_FALSE(config::settings_from_json(R"({"engine": "whisper", "engine": "whisper"})"));
}

TEST(SettingsReader, FromValueAppliesTheSameRulesButKeepsTheLanguage) {
    // parse_strict gives a parsed value with an unknown key and a language that is not in the
    // table.
    auto value = corvane::util::parse_strict(R"({"language": "xx", "cleanup": "off", "unknown": 1})");
    ASSERT_TRUE(value);
    auto settings = config::settings_from_value(*value);
    ASSERT_TRUE(settings);
    // Unlike a file load, the language is kept as given; only the type rules apply here.
    EXPECT_EQ(settings->language, "xx");
    EXPECT_EQ(settings->cleanup, CleanupMode::Off);
    // Members not given keep their defaults, including the default hotword list.
    EXPECT_EQ(settings->hotwords, Settings{}.hotwords);

    // to_json and settings_from_value round-trip both the default record and one where every field
    // differs.
    EXPECT_EQ(config::settings_from_value(Settings{}.to_json()).value(), Settings{});
    EXPECT_EQ(config::settings_from_value(customised().to_json()).value(), customised());
}

TEST(EffectiveWhisperModel, PerLanguageEntryElseTheDefaultModel) {
    struct Case {
        std::string language;
        std::map<std::string, std::string> per_language;
        std::string expected;
    };
    // The language is looked up by exact, case-sensitive key. A present entry wins even when
    // empty, and "auto" is a key like any other. With no entry the result is whisper_model, here
    // its default.
    const Case cases[] = {
        {"de", {{"de", "medium"}}, "medium"},         {"fr", {{"de", "medium"}}, "large-v3-turbo"},
        {"auto", {{"auto", "tiny"}}, "tiny"},         {"de", {{"de", ""}}, ""},
        {"de", {{"DE", "medium"}}, "large-v3-turbo"}, {"auto", {}, "large-v3-turbo"},
    };
    for (const auto& c : cases) {
        Settings s;
        s.language = c.language;
        s.per_language_model = c.per_language;
        EXPECT_EQ(s.effective_whisper_model(), c.expected) << c.language;
    }
}

// ---- config.toml -------------------------------------------------------------------------------

TEST(AppConfigLoad, KeysDefaultIndependentlyAndUnknownKeysAreSkipped) {
    ScratchDir dir;
    const AppConfig defaults;
    // The default base URL is set and the DSN is empty; the cases below rely on these defaults.
    EXPECT_EQ(defaults.model_base_url, "https://huggingface.co");
    EXPECT_EQ(defaults.sentry_dsn, "");

    struct Case {
        std::string_view toml;
        AppConfig expected;
    };
    // Each key defaults on its own when absent. Unknown top-level keys and whole tables are
    // skipped without error. AppConfig is built in the order base URL, then DSN.
    const Case cases[] = {
        {"", AppConfig{}},
        {"sentry_dsn = \"https://key@example.org/1\"\n",
         AppConfig{"https://huggingface.co", "https://key@example.org/1"}},
        {"model_base_url = \"https://mirror.example/\"\nextra = 5\n[section]\nkey = [1, 2]\n",
         AppConfig{"https://mirror.example/", ""}},
    };
    for (const auto& c : cases) {
        auto loaded = AppConfig::load(dir.write("config.toml", c.toml));
        // On failure the full error chain is printed, not only the outer message.
        ASSERT_TRUE(loaded) << c.toml << loaded.error().chain();
        EXPECT_EQ(*loaded, c.expected) << c.toml;
    }
}

TEST(AppConfigLoad, WholeDocumentRejected) {
    ScratchDir dir;
    // A wrong type, an array, a repeated key, an unterminated string or a byte that is not UTF-8
    // each reject the whole file; a valid key beside a bad one is not kept.
    const std::string_view cases[] = {
        "model_base_url = 5\n",
        "sentry_dsn = true\nmodel_base_url = \"https://ok.example\"\n",
        "model_base_url = [\"https://a\"]\n",
        "model_base_url = \"https://a\"\nmodel_base_url = \"https://b\"\n",
        "model_base_url = \"unterminated\n",
        "model_base_url = \"\xff\"\n",
    };
    for (std::string_view toml : cases) {
        auto loaded = AppConfig::load(dir.write("config.toml", toml));
        EXPECT_FALSE(loaded) << toml;
    }
    // Unlike Settings::load, a missing file is an error here, which load_first uses to move on to
    // the next place.
    EXPECT_FALSE(AppConfig::load(dir / "missing.toml"));
    auto typed = AppConfig::load(dir.write("config.toml", "model_base_url = 5\n"));
    ASSERT_FALSE(typed);
    // The error for a wrong type names the offending key.
    EXPECT_NE(typed.error().outer().find("model_base_url"), std::string::npos);
}

TEST(AppConfigSearch, CandidatePlaces) {
    // From an executable path, the first place is share/corvane/config.toml beside the
    // executable's folder and the second is config.toml in that folder. Example:
    // /opt/corvane/bin/corvane gives /opt/corvane/share/corvane/config.toml, then
    // /opt/corvane/bin/config.toml.
    const auto places = AppConfig::candidates_for(fs::path("/opt/corvane/bin/corvane"));
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], fs::path("/opt/corvane/share/corvane/config.toml"));
    EXPECT_EQ(places[1], fs::path("/opt/corvane/bin/config.toml"));

    const auto without_exe = AppConfig::candidates_for(std::nullopt);
    // Without an executable path the list still has two slots, both empty, so positions keep their
    // meaning.
    EXPECT_EQ(without_exe, (std::vector<std::optional<fs::path>>{std::nullopt, std::nullopt}));

    // For the running process at least the second place is known and is a config.toml.
    const auto real = AppConfig::candidates();
    ASSERT_EQ(real.size(), 2u);
    ASSERT_TRUE(real[1].has_value());
    EXPECT_EQ(real[1]->filename(), "config.toml");
}

// Collects the lines of the process-wide logger.
class LogLines {
public:
    // Sends info-level lines, without colour, into lines_; installing replaces whatever logger was
    // set before.
    LogLines() {
        namespace log = corvane::log;
        log::install(log::Filter::parse("info"), log::Style::Never,
                     [this](std::string_view line) { lines_.emplace_back(line); });
    }
    // Installs an "off" logger with a no-op sink, so later logging does not write into this object
    // after it is gone.
    ~LogLines() {
        namespace log = corvane::log;
        log::install(log::Filter::parse("off"), log::Style::Never, [](std::string_view) {});
    }
    // Returns the lines gathered so far and empties the buffer, so each check sees only the lines
    // since the last take.
    std::vector<std::string> take() { return std::exchange(lines_, {}); }

private:
    std::vector<std::string> lines_;
};

// True only when exactly one line was logged and it ends with the given tail; lines keep their
// trailing newline.
bool ends_with(const std::vector<std::string>& lines, std::string_view tail) {
    return lines.size() == 1 && lines[0].ends_with(tail);
}

TEST(AppConfigSearch, FirstReadableCopyWins) {
    LogLines log;
    ScratchDir dir;
    const auto resource = dir / "share" / "config.toml";
    const auto beside = dir / "bin" / "config.toml";
    const auto third = dir / "third" / "config.toml";
    dir.write("bin/config.toml", "model_base_url = \"https://beside.example\"\n");
    dir.write("third/config.toml", "model_base_url = \"https://third.example\"\n");

    // The first place does not exist yet, so the second wins over the third and is named in one
    // info line.
    auto found = AppConfig::load_first({resource, beside, third});
    EXPECT_EQ(found.source, beside);
    EXPECT_EQ(found.config.model_base_url, "https://beside.example");
    EXPECT_TRUE(ends_with(log.take(), fmt::format(" INFO  corvane_lib] config loaded from {}\n", beside.string())));

    // Once the first place exists it wins, and its missing key takes the default.
    dir.write("share/config.toml", "sentry_dsn = \"dsn\"\n");
    found = AppConfig::load_first({resource, beside, third});
    EXPECT_EQ(found.source, resource);
    EXPECT_EQ(found.config, (AppConfig{"https://huggingface.co", "dsn"}));

    // A broken copy at the first place is skipped; an empty slot is skipped too, so the third
    // wins.
    dir.write("share/config.toml", "model_base_url = 5\n");  // a broken copy lets a later one win
    found = AppConfig::load_first({resource, std::nullopt, third});
    EXPECT_EQ(found.source, third);
    EXPECT_EQ(found.config.model_base_url, "https://third.example");

    // With no usable copy the source is empty and every key keeps its default.
    found = AppConfig::load_first({resource, std::nullopt, dir / "none.toml"});
    EXPECT_EQ(found.source, std::nullopt);
    EXPECT_EQ(found.config, AppConfig{});
    // Discards the skip and not-found warnings of the previous call, so the next check sees one
    // line only.
    log.take();
    found = AppConfig::load_first({std::nullopt, std::nullopt, dir / "none.toml"});
    EXPECT_TRUE(ends_with(log.take(), " WARN  corvane_lib] no config.toml found — using defaults\n"));
}

// A copy that is there but cannot be used is named with its reader's error (a syntax error with
// its line and column), and still skipped; a missing copy stays silent.
TEST(AppConfigSearch, ACopyThatCannotBeUsedIsNamedWithItsError) {
    LogLines log;
    ScratchDir dir;
    // The DSN key has no value, so the reader fails with a syntax error on the second line.
    const auto broken = dir.write("share/config.toml", "model_base_url = \"https://a.example\"\nsentry_dsn = \n");
    const auto wrong_type = dir.write("bin/config.toml", "model_base_url = 5\n");
    const auto found = AppConfig::load_first({broken, wrong_type, dir / "missing" / "config.toml"});
    EXPECT_EQ(found.source, std::nullopt);
    EXPECT_EQ(found.config, AppConfig{});
    const auto lines = log.take();
    // Expects two skip warnings and one not-found warning; the missing third copy adds no line.
    ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, ""));
    EXPECT_NE(lines[0].find(fmt::format(" WARN  corvane_lib] {} cannot be used and is skipped: ", broken.string())),
              std::string::npos)
        << lines[0];
    // The syntax error's text, with its position, is included in the warning.
    EXPECT_NE(lines[0].find("at line 2 column"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(fmt::format(" WARN  corvane_lib] {} cannot be used and is skipped: invalid type: "
                                        "integer `5`, expected a string for key `model_base_url`",
                                        wrong_type.string())),
              std::string::npos)
        << lines[1];
    // The not-found warning is still logged after the skip warnings when nothing was usable.
    EXPECT_TRUE(lines[2].ends_with(" WARN  corvane_lib] no config.toml found — using defaults\n")) << lines[2];
}

// Starting the app from a folder that holds a crafted config.toml (an unpacked archive, a
// cloned repository) must not point its downloads or its crash reports elsewhere.
TEST(AppConfigSearch, AConfigInTheWorkingDirectoryIsIgnored) {
    LogLines log;
    ScratchDir dir;
    // The crafted file would point both the model downloads and the crash reports elsewhere if it
    // were read.
    dir.write("config.toml",
              "model_base_url = \"https://stranger.example\"\nsentry_dsn = \"https://k@stranger.example/1\"\n");
    const fs::path before = fs::current_path();
    // The working directory is changed only around the search and restored right after, before any
    // assertion, so later tests run where they started.
    fs::current_path(dir.path());
    const auto found = AppConfig::load_first(AppConfig::candidates());
    fs::current_path(before);
    for (const auto& place : AppConfig::candidates()) {
        // Each place is either absent or absolute, so none can resolve against the working
        // directory.
        EXPECT_TRUE(!place || place->is_absolute()) << place.value_or("");
    }
    EXPECT_NE(found.config.model_base_url, "https://stranger.example");
    EXPECT_NE(found.config.sentry_dsn, "https://k@stranger.example/1");
    // Paths are compared after weakly_canonical, so a differently spelled path to the crafted file
    // would still be caught.
    EXPECT_TRUE(!found.source || fs::weakly_canonical(*found.source) != fs::weakly_canonical(dir / "config.toml"));
}

}  // namespace
