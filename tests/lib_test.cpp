// Start-up against the headless shell, the window-event hook, and the event sink's table.
#include <gtest/gtest.h>

#include "audio.h"
#include "fakes/app_rig.h"
#include "fakes/log_capture.h"
#include "lib.h"
#include "overlay.h"
#include "tray.h"
#include "util/guarded.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessShell;
using util::Json;

// Delayed hides that run only when the test says so.
struct ManualRunner {
    struct Pending {
        std::chrono::milliseconds delay;
        std::function<void()> task;
    };
    std::shared_ptr<std::vector<Pending>> pending = std::make_shared<std::vector<Pending>>();

    overlay::DelayedRunner runner() const {
        return [pending = pending](std::chrono::milliseconds delay, std::function<void()> task) {
            pending->push_back({delay, std::move(task)});
        };
    }
    std::vector<std::chrono::milliseconds> delays() const {
        std::vector<std::chrono::milliseconds> out;
        for (const auto& p : *pending) out.push_back(p.delay);
        return out;
    }
    // Lets every waiting hide's time pass, in the order they were scheduled.
    void elapse_all() {
        auto due = std::move(*pending);
        pending->clear();
        for (auto& p : due) p.task();
    }
};

// ---- event sink

struct SinkRig {
    SinkRig() {
        shell->set_monitors({{"left", {0, 0}, {1920, 1080}, 1.0}, {"right", {1920, 0}, {2560, 1440}, 2.0}}, 0);
        shell->set_cursor(platform::PhysicalPosition{2000, 100});
        EXPECT_TRUE(shell->start({}));
        EXPECT_TRUE(shell->run_on_main([&] { overlay::build_window(*shell); }));
        shell->set_outer_size("overlay", {680, 176});
        indicator = std::make_shared<overlay::Indicator>(hides.runner());
        shell->manage(indicator);
    }
    ~SinkRig() { shell->stop(); }

    void report(const std::string& kind, const std::string& payload) {
        forward_pipeline_event(shell, kind, payload);
        shell->drain();
    }
    bool visible() { return shell->window_record("overlay")->visible; }

    std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
    ManualRunner hides;
    std::shared_ptr<overlay::Indicator> indicator;
};

TEST(EventSink, RecordingShowsTheIndicatorAndEveryReportReachesThePages) {
    SinkRig rig;
    rig.report("state", "\"recording\"");
    EXPECT_TRUE(rig.visible());
    // Bottom centre of the display under the pointer.
    EXPECT_EQ(rig.shell->window_record("overlay")->position, (platform::PhysicalPosition{1920 + (2560 - 680) / 2, 1440 - 176}));
    rig.report("state", "\"processing\"");
    rig.report("whatever", "x");
    EXPECT_TRUE(rig.visible());
    EXPECT_TRUE(rig.hides.delays().empty());

    std::vector<std::string> pages;
    for (const auto& e : rig.shell->events_named("pipeline-event")) pages.push_back(e.payload.dump());
    EXPECT_EQ(pages, (std::vector<std::string>{R"({"kind":"state","payload":"\"recording\""})",
                                               R"({"kind":"state","payload":"\"processing\""})",
                                               R"({"kind":"whatever","payload":"x"})"}));
}

TEST(EventSink, HidesAfterTheDelayOfTheLatestReport) {
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> reports;
        std::vector<std::chrono::milliseconds> scheduled;
        bool visible_after;
    };
    const Row rows[] = {
        {"transcript then idle: the idle schedules nothing",
         {{"state", "\"recording\""}, {"transcript", "hi"}, {"state", "\"idle\""}}, {700ms}, false},
        {"idle alone", {{"state", "\"recording\""}, {"state", "\"idle\""}}, {800ms}, false},
        {"error shows even when hidden", {{"error", "no mic"}}, {2500ms}, false},
        {"a recording after an error voids its hide", {{"error", "no mic"}, {"state", "\"recording\""}}, {2500ms}, true},
        {"info while hidden stays hidden", {{"info", "note"}}, {700ms}, false},
        {"command recording shows too", {{"state", "recording_command"}}, {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SinkRig rig;
        bool ever_shown = false;
        for (const auto& [kind, payload] : row.reports) {
            rig.report(kind, payload);
            ever_shown = ever_shown || rig.visible();
        }
        EXPECT_EQ(rig.hides.delays(), row.scheduled);
        if (std::string(row.what).starts_with("error")) {
            EXPECT_TRUE(ever_shown);
        }
        if (std::string(row.what).starts_with("info")) {
            EXPECT_FALSE(ever_shown);
        }
        rig.hides.elapse_all();
        rig.shell->drain();
        EXPECT_EQ(rig.visible(), row.visible_after);
    }
}

// ---- start-up

struct StartRig {
    StartRig() { testing::process_microphone(); }
    ~StartRig() { shell->stop(); }

    AppServices services() {
        AppServices s;
        s.probe = [] { return testing::test_caps(); };
        s.asr_loader = loader.loader();
        s.permissions_ready = [this] {
            ++permission_queries;
            return ready;
        };
        s.hide_runner = hides.runner();
        return s;
    }
    util::Result<void> start() { return shell->start(app_hooks(services())); }
    void write_settings(const config::Settings& settings) {
        ASSERT_TRUE(settings.save(home.data_dir() / "settings.json"));
    }
    std::shared_ptr<Managed> managed() { return shell->state<Managed>(); }

    testing::DataHome home;
    testing::CountingLoader loader;
    ManualRunner hides;
    std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
    std::atomic<int> permission_queries{0};
    bool ready = true;
};

TEST(StartUp, BuildsEverythingInOrderThenLoadsTheEnginesInTheBackground) {
    StartRig rig;
    auto& mic = testing::process_microphone();
    audio::recorder()->disarm();
    audio::recorder()->sync();
    const int opens = mic.opens();

    ASSERT_TRUE(rig.start());
    EXPECT_EQ(rig.shell->calls(), (std::vector<std::string>{"build_window:main", "build_tray", "build_window:overlay",
                                                            "ignore_pointer:overlay", "show:main", "focus:main"}));
    const auto main = rig.shell->window_record("main").value();
    EXPECT_EQ(main.spec.min_size, (platform::LogicalSize{760, 520}));
    EXPECT_TRUE(main.spec.centered);
    EXPECT_NE(rig.shell->try_state<tray::TrayState>(), nullptr);
    EXPECT_EQ(rig.permission_queries.load(), 0);  // first run: not asked
    audio::recorder()->sync();
    EXPECT_EQ(mic.opens(), opens + 1);

    ASSERT_TRUE(testing::eventually([&] {
        return !rig.shell->events_named("asr-error").empty() && !rig.shell->events_named("llm-ready").empty();
    }));
    EXPECT_EQ(rig.loader.calls(), (std::vector<std::pair<bool, std::string>>{{false, "large-v3-turbo"}}));
    EXPECT_EQ(rig.shell->menu_item("status")->text, "Whisper large-v3-turbo [auto] — Idle");
    EXPECT_FALSE(rig.managed()->shared->translate_mode.load());
}

TEST(StartUp, TheSettingsWindowOpensOnTheFirstRunOrWhenAPermissionIsMissing) {
    struct Row {
        bool settings_saved;
        bool ready;
        bool shown;
        int queries;
    };
    const Row rows[] = {{false, true, true, 0}, {false, false, true, 0}, {true, false, true, 1}, {true, true, false, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::make_pair(row.settings_saved, row.ready)));
        StartRig rig;
        rig.ready = row.ready;
        if (row.settings_saved) rig.write_settings({});
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.shell->window_record("main")->visible, row.shown);
        EXPECT_EQ(rig.permission_queries.load(), row.queries);
    }
}

TEST(StartUp, PausedAtStartLeavesTheMicrophoneClosed) {
    StartRig rig;
    config::Settings paused;
    paused.paused = true;
    rig.write_settings(paused);
    auto& mic = testing::process_microphone();
    audio::recorder()->disarm();
    audio::recorder()->sync();
    const int opens = mic.opens();

    ASSERT_TRUE(rig.start());
    audio::recorder()->sync();
    EXPECT_EQ(mic.opens(), opens);
    EXPECT_FALSE(mic.is_open());
    EXPECT_EQ(rig.shell->menu_item("pause")->text, "Resume dictation");
}

TEST(StartUp, ClosingAWindowHidesItAndQuitEndsWithZero) {
    StartRig rig;
    ASSERT_TRUE(rig.start());
    EXPECT_TRUE(rig.shell->window_record("main")->visible);
    for (const char* label : {"main", "overlay"}) {
        EXPECT_FALSE(rig.shell->request_close(label));
        ASSERT_TRUE(rig.shell->window_record(label).has_value());
        EXPECT_FALSE(rig.shell->window_record(label)->visible);
    }
    ASSERT_TRUE(rig.shell->click("settings"));
    EXPECT_TRUE(rig.shell->window_record("main")->visible);
    ASSERT_TRUE(rig.shell->click("quit"));
    EXPECT_TRUE(rig.shell->wait_exit(10s));
    EXPECT_EQ(rig.shell->exit_code(), 0);
}

TEST(StartUp, WithoutAnIndicatorWindowTheAppRunsOnAfterOneWarning) {
    testing::LogCapture log;
    StartRig rig;
    rig.shell->fail("build_window:overlay");
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(log.count_containing("overlay window unavailable: simulated failure"), 1u);
    EXPECT_FALSE(rig.shell->window_record("overlay").has_value());

    forward_pipeline_event(rig.shell, "state", "\"recording\"");
    EXPECT_EQ(rig.shell->events_named("pipeline-event").size(), 1u);
    EXPECT_EQ(rig.shell->invoke("get_translate_mode")->dump(), "false");
}

TEST(StartUp, ATrayThatCannotBeBuiltEndsStartUp) {
    StartRig rig;
    rig.shell->fail("build_tray", "no status notifier");
    EXPECT_FALSE(rig.start());
    EXPECT_TRUE(rig.shell->wait_exit(10s));
    EXPECT_EQ(rig.shell->exit_code(), 1);
}

TEST(StartUp, TranslateModeIsOffAfterARestart) {
    testing::DataHome home;
    for (int launch = 0; launch < 2; ++launch) {
        auto shell = HeadlessShell::create();
        AppServices services;
        services.probe = [] { return testing::test_caps(); };
        testing::CountingLoader loader;
        services.asr_loader = loader.loader();
        ASSERT_TRUE(shell->start(app_hooks(services)));
        EXPECT_EQ(shell->invoke("get_translate_mode")->dump(), "false");
        EXPECT_EQ(shell->invoke("set_translate_mode", {{"on", true}})->dump(), "null");
        shell->stop();
    }
}

}  // namespace
}  // namespace corvane
