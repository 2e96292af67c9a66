// Start-up against the headless shell, the window-event hook, and the event sink's table.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_ui.h"
#include "audio.h"
#include "fakes/app_rig.h"
#include "fakes/fake_pipeline.h"
#include "fakes/log_capture.h"
#include "lib.h"
#include "overlay.h"
#include "support/on_main.h"
#include "tray.h"
#include "util/guarded.h"
#include "util/thread.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using pipeline::Event;
using pipeline::PipelineState;
using testing::HeadlessShell;
using util::Json;

// ---- event sink

// The sink as the pipeline thread calls it; delayed hides wait on the headless shell's clock.
struct SinkRig {
    SinkRig() {
        // The cursor at x = 2000 falls inside the right display (x 1920 to 4480), so the indicator
        // is placed on that display.
        shell->set_monitors({{"left", {0, 0}, {1920, 1080}, 1.0}, {"right", {1920, 0}, {2560, 1440}, 2.0}}, 0);
        shell->set_cursor(platform::PhysicalPosition{2000, 100});
        EXPECT_TRUE(shell->start({}));
        // The overlay window is built on the shell's main thread, before any report can reach it.
        EXPECT_TRUE(testing::run_on_main(*shell, [&] { overlay::build_window(*shell); }));
        // A fixed outer size of 680 by 176 makes the expected position easy to work out.
        shell->set_outer_size("overlay", {680, 176});
        shell->manage(std::make_shared<overlay::Indicator>());
    }
    ~SinkRig() { shell->stop(); }

    void report(const Event& event) {
        // The sink runs on its own thread, as it does when the pipeline calls it. Joining before
        // returning keeps the event, captured by reference, alive for the whole call.
        std::thread pipeline([&] { app_ui::on_pipeline_event(shell, event); });
        pipeline.join();
        // drain runs whatever the sink queued for the main thread, so visibility and events are
        // final when the test reads them.
        shell->drain();
    }
    // The record is dereferenced unchecked, which relies on the constructor having built the
    // overlay.
    bool visible() { return shell->window_record("overlay")->visible; }

    std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
};

TEST(EventSink, RecordingShowsTheIndicatorAndEveryReportReachesThePages) {
    SinkRig rig;
    rig.report(Event::state_changed(PipelineState::Recording));
    // The expected position works out to x = 1920 + (2560 − 680) / 2 = 2860 and y = 1440 − 176 =
    // 1264: centred in the right display's physical width, flush with its bottom.
    EXPECT_TRUE(rig.visible());
    // Bottom centre of the display under the pointer.
    EXPECT_EQ(rig.shell->window_record("overlay")->position,
              (platform::PhysicalPosition{1920 + (2560 - 680) / 2, 1440 - 176}));
    rig.report(Event::state_changed(PipelineState::Processing));
    EXPECT_TRUE(rig.visible());
    // Processing keeps the indicator up and schedules no hide. off_main_calls staying at zero
    // shows the sink did all of its window work through the main thread.
    EXPECT_TRUE(rig.shell->pending_delays().empty());
    EXPECT_EQ(rig.shell->off_main_calls(), 0);

    // The typed events become the pages' {"kind", "payload"} text only here.
    rig.report(Event::transcript("Hello \"there\""));
    rig.report(Event::info("No speech detected."));
    rig.report(Event::error("Dictation failed: no mic"));
    rig.report(Event::state_changed(PipelineState::RecordingCommand));
    std::vector<std::string> pages;
    // The state payloads are the state's JSON text quoted once more, such as "\"recording\"",
    // while the transcript, info and error payloads carry their text as is. The order follows the
    // reports, so each report reaches the pages.
    for (const auto& e : rig.shell->events_named("pipeline-event")) pages.push_back(e.payload.dump());
    EXPECT_EQ(pages, (std::vector<std::string>{R"({"kind":"state","payload":"\"recording\""})",
                                               R"({"kind":"state","payload":"\"processing\""})",
                                               R"({"kind":"transcript","payload":"Hello \"there\""})",
                                               R"({"kind":"info","payload":"No speech detected."})",
                                               R"({"kind":"error","payload":"Dictation failed: no mic"})",
                                               R"({"kind":"state","payload":"\"recording_command\""})"}));
}

TEST(EventSink, HidesAfterTheDelayOfTheLatestReport) {
    // A row's reports go in order to a fresh rig. scheduled is the full list of pending delays
    // after the last report, and visible_after is read once the clock has run far past all of
    // them.
    struct Row {
        const char* what;
        std::vector<Event> reports;
        std::vector<std::chrono::milliseconds> scheduled;
        bool visible_after;
    };
    const Event recording = Event::state_changed(PipelineState::Recording);
    const Event idle = Event::state_changed(PipelineState::Idle);
    // Reading the rows: an idle after a transcript schedules 700 ms, an idle alone 800 ms, and an
    // error 2500 ms. In the fourth row the error's 2500 ms hide is still pending, yet the
    // indicator ends visible, so a hide that fires after a newer Recording must leave it shown.
    const Row rows[] = {
        {"transcript then idle: the idle schedules nothing",
         {recording, Event::transcript("hi"), idle},
         {700ms},
         false},
        {"idle alone", {recording, idle}, {800ms}, false},
        {"error shows even when hidden", {Event::error("no mic")}, {2500ms}, false},
        {"a recording after an error voids its hide", {Event::error("no mic"), recording}, {2500ms}, true},
        {"info while hidden stays hidden", {Event::info("note")}, {700ms}, false},
        {"command recording shows too", {Event::state_changed(PipelineState::RecordingCommand)}, {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new rig per row keeps one row's delays and visibility out of the next.
        SinkRig rig;
        bool ever_shown = false;
        for (const auto& event : row.reports) {
            rig.report(event);
            // ever_shown records a show between reports that the final state would hide, such as
            // the lone error.
            ever_shown = ever_shown || rig.visible();
        }
        EXPECT_EQ(rig.shell->pending_delays(), row.scheduled);
        // These checks depend on the label's prefix: "error…" must have shown and "info…" never. A
        // relabelled row silently drops its check.
        if (std::string(row.what).starts_with("error")) {
            EXPECT_TRUE(ever_shown);
        }
        if (std::string(row.what).starts_with("info")) {
            EXPECT_FALSE(ever_shown);
        }
        // Advancing an hour fires every pending delay on the shell's clock, so visible_after is
        // the final state.
        rig.shell->advance(1h);
        EXPECT_EQ(rig.visible(), row.visible_after);
        EXPECT_EQ(rig.shell->off_main_calls(), 0);
    }
}

// An error stays until it can be read, and one longer than the pill's three lines also goes to
// a desktop notification, whole.
TEST(EventSink, AnErrorCanBeReadWhole) {
    const std::string damaged =
        "Dictation failed: model tiny is damaged: ggml-tiny.bin does not match the catalogue's checksum — delete it "
        "and download it again in Settings → Engines & Models";
    const std::string medium = "Dictation failed: no ASR model loaded — download one in Settings → Engines & Models";
    // The delay grows with the message's length: a short error gets 2500 ms, the medium one more
    // than 4000 ms, and a doubled long one is capped at ERROR_SHOWN_AT_MOST.
    EXPECT_EQ(overlay::error_hide_delay("Dictation failed: no mic"), 2500ms);
    EXPECT_GT(overlay::error_hide_delay(medium), 4000ms);
    EXPECT_EQ(overlay::error_hide_delay(damaged + damaged), overlay::ERROR_SHOWN_AT_MOST);
    EXPECT_FALSE(overlay::exceeds_pill(medium));
    EXPECT_TRUE(overlay::exceeds_pill(damaged));

    SinkRig rig;
    rig.report(Event::error(medium));
    // Only one delay is pending, for the medium message, and it matches error_hide_delay for that
    // text.
    EXPECT_EQ(rig.shell->pending_delays(), (std::vector<std::chrono::milliseconds>{overlay::error_hide_delay(medium)}));
    rig.report(Event::error(damaged));
    ASSERT_TRUE(testing::eventually([&] { return !rig.shell->notifications().empty(); }));
    // The notification is sent in the background. Waiting until all background work is idle means
    // an extra notification, say for the medium error, would be counted too.
    ASSERT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(rig.shell->notifications(), (std::vector<std::pair<std::string, std::string>>{{"Corvane", damaged}}))
        << "only the message the pill cannot hold";
    // The clock counts from the second report. The indicator is still up 1 ms before
    // error_hide_delay(damaged) and hidden exactly at it.
    rig.shell->advance(overlay::error_hide_delay(damaged) - 1ms);
    EXPECT_TRUE(rig.visible());
    rig.shell->advance(1ms);
    EXPECT_FALSE(rig.visible());
}

// ---- a whole dictation through the application's sink

// The pipeline on its own thread with a scripted microphone, a fake engine and a fake delivery,
// reporting through the application's sink to a headless shell with the indicator and the tray.
struct DictationRig {
    DictationRig() {
        // A 16 kHz mono device is added and made the default. The recorder is armed and synced, so
        // the microphone is open before the pipeline starts.
        backend->set_default(backend->add_device("Mic", 16000, 1));
        recorder.arm("");
        EXPECT_TRUE(recorder.sync());
        config::Settings settings;
        // With cleanup off and no hotwords configured, no rewriting step is set for the transcript
        // before it is delivered.
        settings.cleanup = config::CleanupMode::Off;
        settings.hotwords.clear();
        pipeline::Services services;
        services.delivery = delivery;
        services.frontmost = std::make_shared<testing::FakeFrontmostApp>();
        services.trimmer = std::make_shared<testing::FakeTrimmer>();
        // The modifier check always answers false, so delivery never finds a key held down.
        services.any_modifier_down = [] { return std::optional<bool>(false); };
        services.clock = std::make_shared<testing::YieldingClock>();
        // The data directory is copied into the lambda, so it does not depend on the rig's
        // lifetime.
        services.data_dir = [dir = home.data_dir()] { return dir; };
        auto shared =
            std::make_shared<pipeline::Shared>(config::AppConfig{}, settings, stats::Stats{}, std::move(services));
        shared->asr_slot->put(std::make_unique<testing::FakeAsrEngine>(testing::FakeAsrEngine::Script{}));
        // shared is kept so dictate() can read the pipeline state under its lock.
        this->shared = shared;
        // Both managed states are registered before start, so they exist when the tray and the
        // sink look them up.
        shell->manage(
            std::make_shared<Managed>(testing::test_caps(), shared, loader.loader(), hotwords::CorrectionTracker{}));
        shell->manage(std::make_shared<overlay::Indicator>());
        EXPECT_TRUE(shell->start({}));
        // The overlay and the tray are built on the main thread, after start, as in the real
        // start-up.
        EXPECT_TRUE(testing::run_on_main(*shell, [&] {
            overlay::build_window(*shell);
            EXPECT_TRUE(tray::build(shell));
        }));

        auto [sender, receiver] = util::channel<hotkey::HotkeyEvent>();
        keys = std::move(sender);
        // The pipeline owns the receiving end. The sink gets the shell by value, so the pipeline
        // thread keeps it alive while it runs.
        runner = std::thread([this, shared, rx = std::move(receiver)]() mutable {
            pipeline::run(shared, recorder, std::move(rx),
                          [shell = shell](const Event& event) { app_ui::on_pipeline_event(shell, event); });
        });
    }
    ~DictationRig() {
        // Resetting the only sender closes the channel the pipeline reads, which is what lets run
        // return. Joining first would wait forever, and the shell stops last because the sink may
        // still post to it.
        keys.reset();
        runner.join();
        shell->stop();
    }

    // Holds the push-to-talk key while the microphone hears speech, releases it, and waits until
    // the text was delivered.
    bool dictate() {
        // Counting from the current total lets dictate() be called more than once on one rig.
        const std::size_t before = delivery->injected().size();
        if (!keys->send(hotkey::HotkeyEvent::PttPressed)) return false;
        // Audio is fed only once the pipeline reports Recording, so the samples arrive while it is
        // listening.
        if (!testing::eventually(
                [&] { return *util::lock_or_die(shared->state, "state") == pipeline::PipelineState::Recording; }))
            return false;
        if (!backend->feed_constant(8000, 0.5f)) return false;
        if (!keys->send(hotkey::HotkeyEvent::PttReleased)) return false;
        // Success needs exactly one more delivered text and the state back at Idle, so the next
        // dictation starts from rest.
        return testing::eventually([&] { return delivery->injected().size() == before + 1; }) &&
               testing::eventually(
                   [&] { return *util::lock_or_die(shared->state, "state") == pipeline::PipelineState::Idle; });
    }

    testing::DataHome home;
    testing::CountingLoader loader;
    std::shared_ptr<testing::FakeAudioBackend> backend = std::make_shared<testing::FakeAudioBackend>();
    // recorder is built from backend in its initialiser, so backend must stay declared above it.
    audio::Recorder recorder = audio::Recorder::spawn(backend);
    std::shared_ptr<testing::FakeDelivery> delivery = std::make_shared<testing::FakeDelivery>();
    std::shared_ptr<pipeline::Shared> shared;
    std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
    std::optional<util::Sender<hotkey::HotkeyEvent>> keys;
    std::thread runner;
};

TEST(Dictation, NoOtherThreadReachesForTheMainThreadAndTheIndicatorFollows) {
    DictationRig rig;
    ASSERT_TRUE(rig.dictate());
    rig.shell->drain();
    EXPECT_EQ(rig.shell->off_main_calls(), 0);
    EXPECT_EQ(rig.delivery->injected(), (std::vector<std::string>{"hello world"}));
    const auto overlay = rig.shell->window_record("overlay").value();
    // One show across Recording and Processing: the second state leaves an already visible
    // indicator alone.
    EXPECT_EQ(overlay.show_count, 1);
    EXPECT_TRUE(overlay.visible);
    EXPECT_EQ(rig.shell->menu_item("status")->text, "Whisper large-v3-turbo [auto] — Idle");
    // 700 ms is the delay a transcript followed by Idle schedules, as the event-sink table shows.
    rig.shell->advance(700ms);
    EXPECT_FALSE(rig.shell->window_record("overlay")->visible);
    EXPECT_EQ(rig.shell->off_main_calls(), 0);
}

TEST(Dictation, AFaultInTheSinkLeavesThePipelineAnsweringTheNextHotkey) {
    testing::LogCapture log;
    DictationRig rig;
    // While the failure is set, the shell's dispatch throws. The sink must catch it and log it
    // instead of letting it end the pipeline thread.
    rig.shell->fail("throw:dispatch", "cannot queue: out of memory");
    ASSERT_TRUE(rig.dictate());
    EXPECT_GE(log.count_containing("internal error in the event sink"), 1u);
    rig.shell->clear_failure("throw:dispatch");
    // The second dictation, after the failure is cleared, shows the pipeline still answers
    // hotkeys. Two texts in total means the first was delivered despite the fault.
    ASSERT_TRUE(rig.dictate());
    EXPECT_EQ(rig.delivery->injected().size(), 2u);
}

// ---- start-up

struct StartRig {
    StartRig() { testing::process_microphone(); }
    ~StartRig() { shell->stop(); }

    AppServices services() {
        AppServices s;
        s.probe = [] { return testing::test_caps(); };
        s.asr_loader = loader.loader();
        // Each query is counted. The counter is atomic, so it can be read whichever thread made
        // the query.
        s.permissions_ready = [this] {
            ++permission_queries;
            return ready;
        };
        return s;
    }
    util::Result<void> start() { return shell->start(app_hooks(services())); }
    void write_settings(const config::Settings& settings) {
        // The void helper lets ASSERT_TRUE stop the current test when the file cannot be saved.
        ASSERT_TRUE(settings.save(home.data_dir() / "settings.json"));
    }
    std::shared_ptr<Managed> managed() { return shell->state<Managed>(); }

    testing::DataHome home;
    testing::CountingLoader loader;
    std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
    std::atomic<int> permission_queries{0};
    bool ready = true;
};

TEST(StartUp, BuildsEverythingInOrderThenLoadsTheEnginesInTheBackground) {
    StartRig rig;
    auto& mic = testing::process_microphone();
    // Closing the microphone first makes the baseline count exact, so start must open it exactly
    // once.
    audio::recorder()->disarm();
    audio::recorder()->sync();
    const int opens = mic.opens();

    ASSERT_TRUE(rig.start());
    // The order is exact: main window, tray, then overlay with pointer events ignored, and only
    // then show and focus main.
    EXPECT_EQ(rig.shell->calls(), (std::vector<std::string>{"build_window:main", "build_tray", "build_window:overlay",
                                                            "ignore_pointer:overlay", "show:main", "focus:main"}));
    const auto main = rig.shell->window_record("main").value();
    EXPECT_EQ(main.spec.min_size, (platform::LogicalSize{760, 520}));
    EXPECT_TRUE(main.spec.centered);
    EXPECT_NE(rig.shell->try_state<tray::TrayState>(), nullptr);
    EXPECT_EQ(rig.permission_queries.load(), 0);  // first run: not asked
    audio::recorder()->sync();
    EXPECT_EQ(mic.opens(), opens + 1);

    // Both events are awaited because engine loading goes on in the background after start
    // returns.
    ASSERT_TRUE(testing::eventually([&] {
        return !rig.shell->events_named("asr-error").empty() && !rig.shell->events_named("llm-ready").empty();
    }));
    EXPECT_EQ(rig.loader.calls(), (std::vector<std::pair<bool, std::string>>{{false, "large-v3-turbo"}}));
    rig.shell->drain();  // the tray refreshes on the main thread
    // The default model is not on this machine: the line says so instead of calling the engine idle.
    EXPECT_EQ(rig.shell->menu_item("status")->text, "Whisper large-v3-turbo [auto] — Not downloaded");
    EXPECT_FALSE(rig.managed()->shared->translate_mode.load());
}

TEST(StartUp, TheSettingsWindowOpensOnTheFirstRunOrWhenAPermissionIsMissing) {
    struct Row {
        bool settings_saved;
        bool ready;
        bool shown;
        int queries;
    };
    // Each row is {settings saved, permissions ready, window shown, queries}. With no saved
    // settings the window always shows and permissions are not asked. With saved settings they are
    // asked once, and the window shows only when they are not ready.
    const Row rows[] = {
        {false, true, true, 0}, {false, false, true, 0}, {true, false, true, 1}, {true, true, false, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::make_pair(row.settings_saved, row.ready)));
        StartRig rig;
        rig.ready = row.ready;
        // Saving default settings is enough to count as a run that is not the first.
        if (row.settings_saved) rig.write_settings({});
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.shell->window_record("main")->visible, row.shown);
        EXPECT_EQ(rig.permission_queries.load(), row.queries);
    }
}

// A settings file that cannot be used is told once, by a notification that names the copy
// kept; a valid one tells nothing.
TEST(StartUp, ASettingsFileThatCannotBeReadIsToldOnceNamingTheCopy) {
    for (const bool corrupt : {true, false}) {
        SCOPED_TRACE(corrupt ? "corrupt" : "valid");
        StartRig rig;
        const auto file = rig.home.data_dir() / "settings.json";
        if (corrupt) {
            std::filesystem::create_directories(rig.home.data_dir());
            // The file holds an engine value the settings cannot parse, so start must fall back to
            // defaults rather than fail.
            std::ofstream(file) << R"({"engine": "parakeet"})";
        } else {
            rig.write_settings({});
        }
        ASSERT_TRUE(rig.start());
        if (!corrupt) {
            // Waiting until background work is idle makes sure a late notification for a valid
            // file would be seen.
            ASSERT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 10s));
            EXPECT_TRUE(rig.shell->notifications().empty());
            continue;
        }
        ASSERT_TRUE(testing::eventually([&] { return !rig.shell->notifications().empty(); }));
        const auto notes = rig.shell->notifications();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].first, "Corvane started with default settings");
        // The body must name both the file and its .bad copy, which keeps what the file held.
        EXPECT_NE(notes[0].second.find("Corvane could not read " + file.string() + " (unknown variant `parakeet`"),
                  std::string::npos)
            << notes[0].second;
        EXPECT_NE(notes[0].second.find("What the file held is kept in " + file.string() + ".bad."), std::string::npos)
            << notes[0].second;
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
    // With paused saved, start must not open the microphone at all, and the tray offers to resume.
    EXPECT_EQ(mic.opens(), opens);
    EXPECT_FALSE(mic.is_open());
    EXPECT_EQ(rig.shell->menu_item("pause")->text, "Resume dictation");
}

TEST(StartUp, ClosingAWindowHidesItAndQuitEndsWithZero) {
    StartRig rig;
    ASSERT_TRUE(rig.start());
    EXPECT_TRUE(rig.shell->window_record("main")->visible);
    for (const char* label : {"main", "overlay"}) {
        // request_close returns false: the close is refused and the window is only hidden, so its
        // record still exists.
        EXPECT_FALSE(rig.shell->request_close(label));
        ASSERT_TRUE(rig.shell->window_record(label).has_value());
        EXPECT_FALSE(rig.shell->window_record(label)->visible);
    }
    // The tray's settings item shows the main window again. quit must then end the loop with exit
    // code 0.
    ASSERT_TRUE(rig.shell->click("settings"));
    EXPECT_TRUE(rig.shell->window_record("main")->visible);
    ASSERT_TRUE(rig.shell->click("quit"));
    EXPECT_TRUE(rig.shell->wait_exit(10s));
    EXPECT_EQ(rig.shell->exit_code(), 0);
}

TEST(StartUp, WithoutAnIndicatorWindowTheAppRunsOnAfterOneWarning) {
    testing::LogCapture log;
    StartRig rig;
    // Failing to build the overlay is not fatal: exactly one warning is logged and start still
    // succeeds.
    rig.shell->fail("build_window:overlay");
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(log.count_containing("overlay window unavailable: simulated failure"), 1u);
    EXPECT_FALSE(rig.shell->window_record("overlay").has_value());

    // The sink still sends the page event with no overlay to show, and commands keep answering.
    app_ui::on_pipeline_event(rig.shell, Event::state_changed(PipelineState::Recording));
    EXPECT_EQ(rig.shell->events_named("pipeline-event").size(), 1u);
    EXPECT_EQ(rig.shell->invoke("get_translate_mode")->dump(), "false");
}

TEST(StartUp, AFaultInATrayActionLeavesTheAppRunning) {
    testing::LogCapture log;
    StartRig rig;
    ASSERT_TRUE(rig.start());
    {
        // A lock left poisoned by a fault elsewhere: the language item's action throws.
        auto tray = rig.shell->state<tray::TrayState>();
        try {
            auto items = tray->items.lock();
            throw util::ProgrammingError("a fault while the menu was locked");
        } catch (const util::ProgrammingError&) {}
    }
    // The language item meets the poisoned lock. The click still succeeds, one error is logged and
    // no exit code is set. Other items and commands keep working afterwards.
    ASSERT_TRUE(rig.shell->click("lang:de"));
    EXPECT_EQ(log.count_containing("internal error in the tray menu"), 1u);
    EXPECT_FALSE(rig.shell->exit_code().has_value());
    ASSERT_TRUE(rig.shell->click("settings"));
    EXPECT_TRUE(rig.shell->window_record("main")->visible);
    EXPECT_EQ(rig.shell->invoke("get_translate_mode")->dump(), "false");
}

TEST(StartUp, AStartUpThatThrowsEndsTheLoopWithOne) {
    StartRig rig;
    auto services = rig.services();
    services.probe = []() -> capability::Capabilities { throw std::runtime_error("the probe broke"); };
    // A start-up hook that throws makes start fail and ends the loop with exit code 1.
    EXPECT_FALSE(rig.shell->start(app_hooks(services)));
    EXPECT_TRUE(rig.shell->wait_exit(10s));
    EXPECT_EQ(rig.shell->exit_code(), 1);
}

TEST(StartUp, ATrayThatCannotBeBuiltEndsStartUp) {
    StartRig rig;
    // Unlike the overlay, a tray that cannot be built is fatal: start fails and the loop exits
    // with 1.
    rig.shell->fail("build_tray", "no status notifier");
    EXPECT_FALSE(rig.start());
    EXPECT_TRUE(rig.shell->wait_exit(10s));
    EXPECT_EQ(rig.shell->exit_code(), 1);
}

TEST(StartUp, TranslateModeIsOffAfterARestart) {
    testing::DataHome home;
    // Both launches share one data home. Turning translate mode on in the first still leaves it
    // off at the second start, so the mode is not carried over.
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
