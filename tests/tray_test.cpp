// The tray: its menu at start, the status line, and what each item does.
#include <gtest/gtest.h>

#include "support/on_main.h"

#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "actions.h"
#include "audio.h"
#include "fakes/app_rig.h"
#include "fakes/fake_pipeline.h"
#include "fakes/log_capture.h"
#include "models.h"
#include "tray.h"
#include "util/guarded.h"

namespace corvane {
namespace {

using config::Settings;
using pipeline::PipelineState;
using testing::CommandRig;

// The tray of an application whose speech engine is loaded (the rig's loader fails every reload,
// which keeps the loaded engine).
void build_tray(CommandRig& rig) {
    // The fake engine in the speech slot makes the refreshed status line read Idle. With an empty
    // slot it reads Not downloaded or Loading, as the second test shows.
    rig.shared().asr_slot->put(std::make_unique<testing::FakeAsrEngine>(testing::FakeAsrEngine::Script{}));
    // tray::build must run on the shell's main thread. The outer assertion checks that run_on_main
    // ran the lambda, and the inner one checks that the tray was built.
    ASSERT_TRUE(testing::run_on_main(*rig.shell, [&] { ASSERT_TRUE(tray::build(rig.shell)); }));
}

std::string item_text(CommandRig& rig, const std::string& id) { return rig.shell->menu_item(id).value().text; }

// Saves run on a worker: waits until they have all ended.
bool wait_saved(CommandRig& rig) { return actions::settings_saves(*rig.shell)->wait_idle(std::chrono::seconds(10)); }

// The status line once every reload asked for has ended (while one runs it says "Loading…").
std::string settled_status(CommandRig& rig) {
    // A reload started by a language or engine change runs in the background. Polling until the
    // slot stops switching keeps a passing Loading… out of the text read below.
    EXPECT_TRUE(testing::eventually([&] { return !rig.shared().asr_slot->switching(); }));
    // update_status may only queue the refresh. drain then runs what was queued, so the item text
    // read next is current.
    tray::update_status(*rig.shell);
    rig.shell->drain();
    return item_text(rig, "status");
}

// Collects the codes of the language items that carry a check, in config::LANGUAGES order. The
// tests expect exactly one, the current language.
std::vector<std::string> checked_languages(CommandRig& rig) {
    std::vector<std::string> codes;
    for (const auto& language : config::LANGUAGES)
        if (rig.shell->menu_item("lang:" + std::string(language.code))->checked) codes.emplace_back(language.code);
    return codes;
}

// The status line is the engine label, then [language], then " → EN" when translating, then " — "
// and the state. A pause takes the place of the state, as the last row shows when Recording turns
// into Paused.
TEST(Tray, StatusLineNamesEngineLanguageTranslationAndState) {
    Settings defaults;
    Settings parakeet;
    parakeet.engine = config::Engine::ParakeetEn;
    parakeet.language = "en";
    Settings paused;
    paused.whisper_model = "small";
    paused.language = "de";
    paused.paused = true;
    struct Row {
        const Settings& settings;
        bool translate;
        PipelineState state;
        const char* text;
    };
    const Row rows[] = {
        {defaults, false, PipelineState::Idle, "Whisper large-v3-turbo [auto] — Idle"},
        {defaults, true, PipelineState::Recording, "Whisper large-v3-turbo [auto] → EN — ● Recording"},
        {defaults, false, PipelineState::RecordingCommand, "Whisper large-v3-turbo [auto] — ● Command"},
        {parakeet, false, PipelineState::Processing, "Parakeet (English-fast) [en] — Processing…"},
        {parakeet, true, PipelineState::Idle, "Parakeet (English-fast) [en] → EN — Idle"},
        {paused, false, PipelineState::Recording, "Whisper small [de] — Paused"},
    };
    for (const auto& row : rows) EXPECT_EQ(tray::status_text(row.settings, row.translate, row.state), row.text);
}

// An idle status line never calls an engine that cannot take a dictation ready: it says why.
TEST(Tray, TheStatusLineSaysWhyTheSpeechEngineIsNotReady) {
    const Settings defaults;
    using tray::SpeechEngine;
    // With the pipeline Idle, the fifth argument picks the word after the dash, and Ready gives
    // the plain Idle.
    const std::pair<SpeechEngine, const char*> rows[] = {
        {SpeechEngine::Ready, "Whisper large-v3-turbo [auto] — Idle"},
        {SpeechEngine::Loading, "Whisper large-v3-turbo [auto] — Loading…"},
        {SpeechEngine::NotDownloaded, "Whisper large-v3-turbo [auto] — Not downloaded"},
        {SpeechEngine::Damaged, "Whisper large-v3-turbo [auto] — Damaged"},
        {SpeechEngine::FailedToLoad, "Whisper large-v3-turbo [auto] — Failed to load"},
    };
    for (const auto& [engine, text] : rows)
        EXPECT_EQ(tray::status_text(defaults, false, PipelineState::Idle, engine), text);
    // What the pipeline is doing, and a pause, come first.
    EXPECT_EQ(tray::status_text(defaults, false, PipelineState::Processing, SpeechEngine::NotDownloaded),
              "Whisper large-v3-turbo [auto] — Processing…");

    // The state as the tray reads it: the slot, and the model on disk when the slot is empty.
    Settings tiny;
    tiny.whisper_model = "tiny";
    // No fake engine is put in the slot here, so it starts empty and the tray falls back on the
    // model file on disk.
    CommandRig rig(tiny);
    ASSERT_TRUE(testing::run_on_main(*rig.shell, [&] { ASSERT_TRUE(tray::build(rig.shell)); }));
    pipeline::Shared& shared = rig.shared();
    const models::ModelSpec& spec = *models::spec("tiny");
    const auto models_dir = engines::models_dir(shared.services.data_dir);
    // The models folder holds nothing for tiny yet, which reads as NotDownloaded.
    EXPECT_EQ(tray::speech_engine(shared), SpeechEngine::NotDownloaded);
    tray::update_status(*rig.shell);
    rig.shell->drain();
    EXPECT_EQ(item_text(rig, "status"), "Whisper tiny [auto] — Not downloaded");

    std::filesystem::create_directories(models_dir);
    // The temporary stream writes one zero byte and closes at the end of the statement.
    // resize_file then grows the file to the spec's size and fills it with zeros, so the size is
    // right and the content is not.
    std::ofstream(models_dir / spec.file, std::ios::binary).put('\0');
    std::filesystem::resize_file(models_dir / spec.file, spec.size);
    EXPECT_EQ(tray::speech_engine(shared), SpeechEngine::Loading) << "on disk, no load asked for yet";
    // request() asks for a load and returns its generation, which settle_failed needs to mark that
    // load as failed.
    const auto generation = shared.asr_slot->request();
    EXPECT_EQ(tray::speech_engine(shared), SpeechEngine::Loading);
    ASSERT_FALSE(models::verify_once(models_dir, spec));  // zeros: the check refuses the file
    ASSERT_TRUE(shared.asr_slot->settle_failed(generation));
    // A failed load while the checksum check refuses the file reads as Damaged.
    EXPECT_EQ(tray::speech_engine(shared), SpeechEngine::Damaged);
    std::filesystem::remove(models_dir / models::CHECKSUMS_FILE);
    // Without the checksums file in the models folder, the same failed load reads as FailedToLoad
    // instead of Damaged.
    EXPECT_EQ(tray::speech_engine(shared), SpeechEngine::FailedToLoad);
    // A loaded engine in the slot outranks the earlier failed load and gives Ready.
    shared.asr_slot->put(std::make_unique<testing::FakeAsrEngine>(testing::FakeAsrEngine::Script{}));
    EXPECT_EQ(tray::speech_engine(shared), SpeechEngine::Ready);
    tray::update_status(*rig.shell);
    rig.shell->drain();
    EXPECT_EQ(item_text(rig, "status"), "Whisper tiny [auto] — Idle");
}

TEST(Tray, MenuAtStartFollowsTheSavedSettings) {
    Settings settings;
    settings.engine = config::Engine::ParakeetEn;
    settings.language = "en";
    settings.paused = true;
    // menu_spec builds the menu from the settings alone, so the status item shows the starting
    // text until the first refresh.
    const auto menu = tray::menu_spec(settings);

    std::vector<std::string> top;
    for (const auto& item : menu) top.push_back(item.text);
    // Empty texts are separators. Because the settings are paused, the pause item offers Resume
    // dictation.
    EXPECT_EQ(top, (std::vector<std::string>{"Corvane — starting…", "", "Language", "Translate to English", "Settings…",
                                             "Resume dictation", "", "Quit Corvane"}));
    // The status item only shows information and cannot be clicked.
    EXPECT_FALSE(menu[0].enabled);
    const auto& languages = menu[2].children;
    ASSERT_EQ(languages.size(), 31u);
    for (const auto& lang : languages) {
        SCOPED_TRACE(lang.id);
        EXPECT_EQ(lang.enabled, lang.id == "lang:en");  // Parakeet speaks English only
        EXPECT_EQ(lang.checked, lang.id == "lang:en");
    }
    // The icon is a valid PNG header of 44 × 34 grey with alpha.
    const auto png = tray::icon_png();
    // The 8-byte signature plus the whole 25-byte IHDR chunk make 33 bytes, and more must follow.
    // Every byte read below lies in the signature or in IHDR.
    ASSERT_GT(png.size(), 33u);
    // Byte 1 is the 'P' of the PNG signature.
    EXPECT_EQ(png[1], 'P');
    // Width and height are big-endian at bytes 16–19 and 20–23. Both values are below 256, so each
    // fits in its last byte.
    EXPECT_EQ(png[19], 44);
    EXPECT_EQ(png[23], 34);
    // Byte 25 is the colour type, and 4 means greyscale with alpha.
    EXPECT_EQ(png[25], 4);
}

TEST(Tray, RefreshesFromAWorkerThreadAndFollowsTheEngine) {
    CommandRig rig;
    build_tray(rig);
    // Until the first update_status, the status item keeps the text set by menu_spec.
    EXPECT_EQ(item_text(rig, "status"), "Corvane — starting…");
    // From a worker the refresh is handed to the main thread without waiting for it.
    std::thread worker([&] { tray::update_status(*rig.shell); });
    // join makes sure the worker's call has returned before drain, so its refresh is already
    // queued.
    worker.join();
    rig.shell->drain();
    // off_main_calls counts shell calls made outside the main thread. Zero shows that the worker
    // only queued its refresh.
    EXPECT_EQ(rig.shell->off_main_calls(), 0);
    EXPECT_EQ(item_text(rig, "status"), "Whisper large-v3-turbo [auto] — Idle");
    EXPECT_TRUE(rig.shell->menu_item("lang:de")->enabled);

    // The engine is changed directly in the shared settings under their lock, with no save and no
    // event, so only the next refresh can bring it into the menu.
    util::lock_or_die(rig.shared().settings, "settings")->engine = config::Engine::ParakeetEn;
    tray::update_status(*rig.shell);
    rig.shell->drain();
    // With Parakeet, language items other than English are disabled.
    EXPECT_FALSE(rig.shell->menu_item("lang:de")->enabled);
    EXPECT_TRUE(rig.shell->menu_item("lang:en")->enabled);
}

TEST(Tray, PickingALanguageSavesChecksReloadsWhenTheModelChangesAndAnnounces) {
    Settings settings;
    // German maps to small, so choosing it changes the model the engine needs, while other
    // languages keep large-v3-turbo.
    settings.per_language_model = {{"de", "small"}};
    CommandRig rig(settings);
    build_tray(rig);

    // The click changes the live settings at once. The file is written by a save worker, hence
    // wait_saved before it is read back.
    ASSERT_TRUE(rig.shell->click("lang:de"));
    EXPECT_EQ(rig.live_settings().language, "de");
    ASSERT_TRUE(wait_saved(rig));
    EXPECT_EQ(Settings::load(rig.home.data_dir() / "settings.json").language, "de");
    EXPECT_TRUE(rig.shell->menu_item("lang:de")->checked);
    EXPECT_FALSE(rig.shell->menu_item("lang:auto")->checked);
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 1u);  // large-v3-turbo → small
    // The status keeps naming whisper_model, not the per-language model, even after the reload has
    // settled.
    EXPECT_EQ(settled_status(rig), "Whisper large-v3-turbo [de] — Idle");

    // The same language again: still exactly one check, no reload, still announced.
    ASSERT_TRUE(rig.shell->click("lang:de"));
    EXPECT_TRUE(rig.shell->menu_item("lang:de")->checked);
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 1u);
    // Each click emits settings-changed, even the second one, which changed nothing.
    EXPECT_EQ(rig.shell->events_named("settings-changed").size(), 2u);
}

TEST(Tray, LanguageChecksFollowTheSettingsWindow) {
    CommandRig rig;
    build_tray(rig);
    struct Row {
        config::Engine engine;
        const char* language;
        const char* status;
        bool german_enabled;
    };
    const Row rows[] = {
        {config::Engine::Whisper, "de", "Whisper large-v3-turbo [de] — Idle", true},
        {config::Engine::ParakeetEn, "en", "Parakeet (English-fast) [en] — Idle", false},
        {config::Engine::Whisper, "auto", "Whisper large-v3-turbo [auto] — Idle", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        // Starting from the live settings means the row changes only engine and language. They go
        // through the set_settings command, the way the settings window sends them.
        Settings next = rig.live_settings();
        next.engine = row.engine;
        next.language = row.language;
        ASSERT_TRUE(rig.shell->invoke("set_settings", {{"settings", next.to_json()}}));
        // drain runs what the command queued on the main thread before the checks below.
        rig.shell->drain();
        EXPECT_EQ(settled_status(rig), row.status);
        // Exactly one language is checked after each change, including the return to auto.
        EXPECT_EQ(checked_languages(rig), std::vector<std::string>{row.language});
        EXPECT_EQ(rig.shell->menu_item("lang:de")->enabled, row.german_enabled);
        // English stays enabled with both engines.
        EXPECT_TRUE(rig.shell->menu_item("lang:en")->enabled);
    }
}

// A save that fails (a folder where a file must be, as a full or read-only disk would) does not
// stop the tray's change: pausing is the privacy switch. The user is told, naming the file at
// fault, and the log has it at warning level.
TEST(Tray, AChangeThatCannotBeSavedIsMadeAndTheUserIsToldWhichFile) {
    struct Row {
        const char* item;
        const char* blocked;  // the folder that stands where a file must be written
        const char* change;
        const char* fault;
    };
    // Blocking settings.json.tmp makes the first step, writing the temporary, fail. Blocking
    // settings.json lets that step pass and makes the rename onto it fail. Each fault text names
    // its step.
    const Row rows[] = {
        {"pause", "settings.json.tmp", "Dictation is paused", "cannot write {dir}/settings.json.tmp (Is a directory)"},
        {"pause", "settings.json", "Dictation is paused",
         "cannot replace {dir}/settings.json with settings.json.tmp (Is a directory)"},
        {"lang:de", "settings.json.tmp", "The dictation language is now German",
         "cannot write {dir}/settings.json.tmp (Is a directory)"},
    };
    testing::process_microphone();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.item) + " " + row.blocked);
        testing::LogCapture log;
        Settings settings;
        settings.per_language_model = {{"de", "small"}};  // picking German reloads the engine
        CommandRig rig(settings);
        build_tray(rig);
        // arm and sync open the microphone and wait for the recorder, so the pause below has an
        // open microphone to close.
        audio::recorder()->arm("");
        audio::recorder()->sync();
        const auto dir = rig.home.data_dir();
        // The data folder is created first, so the blocking folder stands exactly where the row's
        // file must be written.
        std::filesystem::create_directories(dir / row.blocked);

        ASSERT_TRUE(rig.shell->click(row.item));
        audio::recorder()->sync();
        ASSERT_TRUE(wait_saved(rig));
        // The notification comes after the save worker fails, so it is polled for rather than
        // expected at once.
        ASSERT_TRUE(testing::eventually([&] { return !rig.shell->notifications().empty(); }));

        if (std::string_view(row.item) == "pause") {
            EXPECT_TRUE(rig.live_settings().paused);
            EXPECT_FALSE(testing::process_microphone().is_open());
            EXPECT_EQ(item_text(rig, "pause"), "Resume dictation");
            EXPECT_EQ(item_text(rig, "status"), "Whisper large-v3-turbo [auto] — Paused");
        } else {
            EXPECT_EQ(rig.live_settings().language, "de");
            // The reload to small is still asked for even though the save failed.
            EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 1u);
            EXPECT_EQ(checked_languages(rig), std::vector<std::string>{"de"});
        }
        // The change is announced exactly once, although it was not saved.
        EXPECT_EQ(rig.shell->events_named("settings-changed").size(), 1u);
        std::string fault = row.fault;
        // The row's fault writes {dir} for the data folder, and 5 is the length of that marker.
        fault.replace(fault.find("{dir}"), 5, dir.string());
        const auto notes = rig.shell->notifications();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].first, "Corvane could not save a change");
        EXPECT_EQ(notes[0].second, std::string(row.change) + ", but it was not saved: Corvane " + fault +
                                       ". It holds until Corvane quits.");
        // The log wording differs from the notification ("the change was not saved" in place of
        // "it was not saved") and comes after the module prefix.
        const std::string warning =
            "corvane_lib::actions] " + std::string(row.change) + ", but the change was not saved: ";
        const auto lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            // Only WARN lines count, so the same text logged at another level would not pass.
            return line.starts_with("WARN") && line.find(warning) != std::string::npos;
        })) << warning;
        audio::recorder()->arm("");  // the next row starts with an open microphone
    }
}

TEST(Tray, PauseTwiceReturnsToTheStartAndTellsOpenPages) {
    testing::process_microphone();
    CommandRig rig;
    build_tray(rig);
    audio::recorder()->arm("");
    audio::recorder()->sync();
    auto& mic = testing::process_microphone();
    // The counts are taken once the microphone is open, so each click below must move one of them
    // by exactly one.
    const int closes = mic.closes();
    const int opens = mic.opens();

    ASSERT_TRUE(rig.shell->click("pause"));
    audio::recorder()->sync();
    // sync lets the recorder act on the pause before the microphone is checked.
    EXPECT_FALSE(mic.is_open());
    EXPECT_EQ(mic.closes(), closes + 1);
    EXPECT_EQ(item_text(rig, "pause"), "Resume dictation");
    EXPECT_EQ(item_text(rig, "status"), "Whisper large-v3-turbo [auto] — Paused");
    ASSERT_TRUE(wait_saved(rig));
    EXPECT_TRUE(Settings::load(rig.home.data_dir() / "settings.json").paused);

    ASSERT_TRUE(rig.shell->click("pause"));
    audio::recorder()->sync();
    EXPECT_TRUE(mic.is_open());
    EXPECT_EQ(mic.opens(), opens + 1);
    EXPECT_EQ(item_text(rig, "pause"), "Pause dictation");
    ASSERT_TRUE(wait_saved(rig));
    EXPECT_FALSE(Settings::load(rig.home.data_dir() / "settings.json").paused);
    // Both saves succeeded, so the user was not notified.
    EXPECT_TRUE(rig.shell->notifications().empty());
    // A settings page open meanwhile reloads instead of saving the old flag back.
    EXPECT_EQ(rig.shell->events_named("settings-changed").size(), 2u);
}

// Pausing takes effect at once, without waiting for the disk: the file is written by a save
// worker afterwards, and the settings lock is free meanwhile.
TEST(Tray, PauseTakesEffectBeforeItsSaveIsWritten) {
    testing::process_microphone();
    CommandRig rig;
    build_tray(rig);
    // The promise holds the save worker's first job. share() makes the captured future copyable.
    auto hold = std::make_shared<std::promise<void>>();
    // The held job occupies the worker, so the save queued by the pause cannot run while the
    // promise is unset.
    ASSERT_TRUE(actions::settings_saves(*rig.shell)->start([held = hold->get_future().share()] { held.wait(); }));

    ASSERT_TRUE(rig.shell->click("pause"));
    // The live settings and the menu change even though the file is not written yet.
    EXPECT_TRUE(rig.live_settings().paused);
    EXPECT_EQ(item_text(rig, "pause"), "Resume dictation");
    // There is still no settings.json, because the pause's save waits behind the held job.
    EXPECT_FALSE(std::filesystem::exists(rig.home.data_dir() / "settings.json"));

    // Releasing the held job lets the queued save run.
    hold->set_value();
    ASSERT_TRUE(wait_saved(rig));
    EXPECT_TRUE(Settings::load(rig.home.data_dir() / "settings.json").paused);
}

TEST(Tray, TranslateSettingsAndQuitItems) {
    CommandRig rig;
    platform::WindowSpec main_window;
    main_window.label = "main";
    main_window.visible = false;
    // A hidden main window must exist for the settings item to show and focus.
    ASSERT_TRUE(testing::run_on_main(*rig.shell, [&] { ASSERT_TRUE(rig.shell->build_window(main_window)); }));
    build_tray(rig);

    ASSERT_TRUE(rig.shell->click("translate"));
    EXPECT_TRUE(rig.shared().translate_mode.load());
    EXPECT_TRUE(rig.shell->menu_item("translate")->checked);
    // Translate mode shows in the status line as → EN.
    EXPECT_EQ(settled_status(rig), "Whisper large-v3-turbo [auto] → EN — Idle");

    ASSERT_TRUE(rig.shell->click("settings"));
    EXPECT_TRUE(rig.shell->window_record("main")->visible);
    EXPECT_TRUE(rig.shell->window_record("main")->focused);

    ASSERT_TRUE(rig.shell->click("quit"));
    // wait_exit gives up after ten seconds, and exit code 0 means the quit item ended the program
    // normally.
    EXPECT_TRUE(rig.shell->wait_exit(std::chrono::seconds(10)));
    EXPECT_EQ(rig.shell->exit_code(), 0);
}

}  // namespace
}  // namespace corvane
