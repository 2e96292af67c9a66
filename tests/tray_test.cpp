// The tray: its menu at start, the status line, and what each item does.
#include <gtest/gtest.h>

#include "support/on_main.h"

#include <thread>

#include "audio.h"
#include "fakes/app_rig.h"
#include "tray.h"
#include "util/guarded.h"

namespace corvane {
namespace {

using config::Settings;
using pipeline::PipelineState;
using testing::CommandRig;

void build_tray(CommandRig& rig) {
    ASSERT_TRUE(testing::run_on_main(*rig.shell, [&] { ASSERT_TRUE(tray::build(rig.shell)); }));
}

std::string item_text(CommandRig& rig, const std::string& id) { return rig.shell->menu_item(id).value().text; }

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

TEST(Tray, MenuAtStartFollowsTheSavedSettings) {
    Settings settings;
    settings.engine = config::Engine::ParakeetEn;
    settings.language = "en";
    settings.paused = true;
    const auto menu = tray::menu_spec(settings);

    std::vector<std::string> top;
    for (const auto& item : menu) top.push_back(item.text);
    EXPECT_EQ(top, (std::vector<std::string>{"Corvane — starting…", "", "Language", "Translate to English", "Settings…",
                                             "Resume dictation", "", "Quit Corvane"}));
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
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png[1], 'P');
    EXPECT_EQ(png[19], 44);
    EXPECT_EQ(png[23], 34);
    EXPECT_EQ(png[25], 4);
}

TEST(Tray, RefreshesFromAWorkerThreadAndFollowsTheEngine) {
    CommandRig rig;
    build_tray(rig);
    EXPECT_EQ(item_text(rig, "status"), "Corvane — starting…");
    // From a worker the refresh is handed to the main thread without waiting for it.
    std::thread worker([&] { tray::update_status(*rig.shell); });
    worker.join();
    rig.shell->drain();
    EXPECT_EQ(rig.shell->off_main_calls(), 0);
    EXPECT_EQ(item_text(rig, "status"), "Whisper large-v3-turbo [auto] — Idle");
    EXPECT_TRUE(rig.shell->menu_item("lang:de")->enabled);

    util::lock_or_die(rig.shared().settings, "settings")->engine = config::Engine::ParakeetEn;
    tray::update_status(*rig.shell);
    rig.shell->drain();
    EXPECT_FALSE(rig.shell->menu_item("lang:de")->enabled);
    EXPECT_TRUE(rig.shell->menu_item("lang:en")->enabled);
}

TEST(Tray, PickingALanguageSavesChecksReloadsWhenTheModelChangesAndAnnounces) {
    Settings settings;
    settings.per_language_model = {{"de", "small"}};
    CommandRig rig(settings);
    build_tray(rig);

    ASSERT_TRUE(rig.shell->click("lang:de"));
    EXPECT_EQ(rig.live_settings().language, "de");
    EXPECT_EQ(Settings::load(rig.home.data_dir() / "settings.json").language, "de");
    EXPECT_TRUE(rig.shell->menu_item("lang:de")->checked);
    EXPECT_FALSE(rig.shell->menu_item("lang:auto")->checked);
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 1u);  // large-v3-turbo → small
    EXPECT_EQ(item_text(rig, "status"), "Whisper large-v3-turbo [de] — Idle");

    // The same language again: still exactly one check, no reload, still announced.
    ASSERT_TRUE(rig.shell->click("lang:de"));
    EXPECT_TRUE(rig.shell->menu_item("lang:de")->checked);
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 1u);
    EXPECT_EQ(rig.shell->events_named("settings-changed").size(), 2u);
}

TEST(Tray, PauseTwiceReturnsToTheStartAndTellsOpenPages) {
    testing::process_microphone();
    CommandRig rig;
    build_tray(rig);
    audio::recorder()->arm("");
    audio::recorder()->sync();
    auto& mic = testing::process_microphone();
    const int closes = mic.closes();
    const int opens = mic.opens();

    ASSERT_TRUE(rig.shell->click("pause"));
    audio::recorder()->sync();
    EXPECT_FALSE(mic.is_open());
    EXPECT_EQ(mic.closes(), closes + 1);
    EXPECT_EQ(item_text(rig, "pause"), "Resume dictation");
    EXPECT_EQ(item_text(rig, "status"), "Whisper large-v3-turbo [auto] — Paused");
    EXPECT_TRUE(Settings::load(rig.home.data_dir() / "settings.json").paused);

    ASSERT_TRUE(rig.shell->click("pause"));
    audio::recorder()->sync();
    EXPECT_TRUE(mic.is_open());
    EXPECT_EQ(mic.opens(), opens + 1);
    EXPECT_EQ(item_text(rig, "pause"), "Pause dictation");
    EXPECT_FALSE(Settings::load(rig.home.data_dir() / "settings.json").paused);
    // A settings page open meanwhile reloads instead of saving the old flag back.
    EXPECT_EQ(rig.shell->events_named("settings-changed").size(), 2u);
}

TEST(Tray, TranslateSettingsAndQuitItems) {
    CommandRig rig;
    platform::WindowSpec main_window;
    main_window.label = "main";
    main_window.visible = false;
    ASSERT_TRUE(testing::run_on_main(*rig.shell, [&] { ASSERT_TRUE(rig.shell->build_window(main_window)); }));
    build_tray(rig);

    ASSERT_TRUE(rig.shell->click("translate"));
    EXPECT_TRUE(rig.shared().translate_mode.load());
    EXPECT_TRUE(rig.shell->menu_item("translate")->checked);
    EXPECT_EQ(item_text(rig, "status"), "Whisper large-v3-turbo [auto] → EN — Idle");

    ASSERT_TRUE(rig.shell->click("settings"));
    EXPECT_TRUE(rig.shell->window_record("main")->visible);
    EXPECT_TRUE(rig.shell->window_record("main")->focused);

    ASSERT_TRUE(rig.shell->click("quit"));
    EXPECT_TRUE(rig.shell->wait_exit(std::chrono::seconds(10)));
    EXPECT_EQ(rig.shell->exit_code(), 0);
}

}  // namespace
}  // namespace corvane
