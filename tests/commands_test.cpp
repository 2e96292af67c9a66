/*
 * Tests the command layer: saving the correction tracker as compact JSON into folders that may not
 * exist yet, then the IPC commands invoked through a headless shell built by CommandRig. The tests
 * check the exact reply of each read command, that probes run on one service thread, that bad
 * names and arguments are refused before a command's body runs, and how set_settings applies only
 * what changed (arming the microphone, reloading the speech engine, rebinding hotkeys, refreshing
 * the tray) and writes its file off the main thread. The model tests script downloads through
 * FakeTransfers to check progress throttling, companion downloads, per-model exclusion and the
 * wording of failures.
 */
#include "commands.h"
#include "fakes/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "support/on_main.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using corvane::commands::save_tracker;
using corvane::commands::save_tracker_to;
using corvane::hotwords::CorrectionTracker;

namespace {

class SaveTracker : public ::testing::Test {
protected:
    // A file that cannot be read counts as empty text, so a missing file fails the comparison
    // instead of stopping the test.
    static std::string read(const std::filesystem::path& path) {
        return corvane::testing::ScratchDir::read(path).value_or("");
    }

    corvane::testing::ScratchDir scratch_;
    const std::filesystem::path dir_ = scratch_ / "t";  // not created: saving must create it
};

}  // namespace

TEST_F(SaveTracker, WritesTheCompactFileIntoMissingFolders) {
    CorrectionTracker tracker;
    // Three records of the same pair give a count of 3; the saved key joins the two words with a
    // control character.
    for (int i = 0; i < 3; ++i) tracker.record("john", "Jon");
    const auto path = dir_ / "data" / "corrections.json";
    ASSERT_TRUE(save_tracker_to(tracker, path).ok());
    EXPECT_EQ(read(path), "{\"counts\":{\"john\\u0001Jon\":3},\"dismissed\":[]}");

    // Saved again after a change: the file is replaced whole, and nothing else is left behind.
    tracker.dismiss("john", "Jon");
    ASSERT_TRUE(save_tracker_to(tracker, path).ok());
    EXPECT_EQ(read(path), "{\"counts\":{\"john\\u0001Jon\":3},\"dismissed\":[\"john\\u0001Jon\"]}");
    // A single entry in the folder: the replacement leaves no temporary or backup file beside the
    // saved one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "data"), {}), 1);

    // Loading the saved file gives back the dismissed set, so the format round-trips.
    EXPECT_EQ(CorrectionTracker::load(path).dismissed(), tracker.dismissed());
}

TEST_F(SaveTracker, ReportsAFolderThatCannotBeCreated) {
    std::filesystem::create_directories(dir_);
    // A plain file takes the name of the folder the save must create.
    std::ofstream(dir_ / "data") << "a file where the folder must be";
    CorrectionTracker tracker;
    tracker.record("a", "b");
    const auto saved = save_tracker_to(tracker, dir_ / "data" / "corrections.json");
    ASSERT_FALSE(saved.ok());
    EXPECT_FALSE(saved.error().chain().empty());
    // The failed save leaves the blocking file untouched.
    EXPECT_EQ(read(dir_ / "data"), "a file where the folder must be");
}

TEST_F(SaveTracker, WritesIntoTheDataDirectory) {
    CorrectionTracker tracker;
    tracker.dismiss("a", "b");
    // save_tracker asks the given function for the data folder and writes corrections.json inside
    // it, creating the missing folders.
    const auto saved = save_tracker(tracker, [this] { return dir_ / "share" / "app.corvane.Corvane"; });
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    EXPECT_EQ(read(dir_ / "share" / "app.corvane.Corvane" / "corrections.json"),
              "{\"counts\":{},\"dismissed\":[\"a\\u0001b\"]}");
}

// ---- The IPC command layer, through the headless shell

#include "actions.h"
#include "audio.h"
#include "fakes/app_rig.h"
#include "fakes/log_capture.h"
#include "hotkey.h"
#include "tray.h"
#include "util/clock.h"
#include "util/guarded.h"

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "fakes/log_capture.h"
#include "util/thread.h"

namespace {

using corvane::testing::CommandRig;
using corvane::testing::eventually;
using corvane::util::Json;

// Both outcomes become one string: the reply's JSON text, or "error: " and the outermost message,
// so tests can compare either with one EXPECT_EQ.
std::string reply_text(const corvane::util::Result<Json>& reply) {
    return reply ? reply->dump() : "error: " + reply.error().outer();
}

TEST(CommandLayer, EveryReadCommandRepliesItsExactShape) {
    CommandRig rig;
    auto& shell = *rig.shell;
    // Only these two services are supplied; the other read commands answer from the rig's own
    // state.
    corvane::commands::Services services;
    services.permission_status = [] {
        return Json{{"microphone", "not_required"},
                    {"accessibility", "granted"},
                    {"input_monitoring", "granted"},
                    {"ready", true}};
    };
    services.input_devices = [] { return std::vector<std::string>{"Mic A", "Mic B"}; };
    shell.manage(std::make_shared<corvane::commands::Services>(services));

    // With no saved file the settings are the defaults.
    EXPECT_EQ(reply_text(shell.invoke("get_settings")), corvane::config::Settings{}.to_json().dump());
    EXPECT_EQ(reply_text(shell.invoke("get_translate_mode")), "false");
    EXPECT_EQ(reply_text(shell.invoke("get_about")),
              R"({"version":"0.1.0","tier":"C","credits":["OpenAI Whisper via whisper.cpp — MIT License",)"
              R"("llama.cpp (local AI cleanup) — MIT License","Silero VAD — MIT License",)"
              R"("Qwen2.5 (Tier A cleanup model) — Apache-2.0",)"
              R"("Llama 3.2 (Tier B cleanup model) — Llama 3.2 Community License, © Meta",)"
              R"("NVIDIA Parakeet TDT 0.6B (optional English-fast engine) — CC-BY-4.0, © NVIDIA Corporation. )"
              R"(Attribution: NVIDIA NeMo Parakeet."]})");
    // The rig reports 8 GiB and tier C, the same shape as the capability probe's JSON.
    EXPECT_EQ(
        reply_text(shell.invoke("get_capabilities")),
        R"({"os":"linux","arch":"x86_64","total_ram_gb":8.0,"apple_silicon":false,"nvidia_vram_gb":null,"tier":"C",)"
        R"("gpu_backend":false})");
    EXPECT_EQ(
        reply_text(shell.invoke("get_stats")),
        R"({"total_words":0,"total_dictations":0,"avg_wpm":0.0,"minutes_saved":0.0,"words_by_language":{},"words_by_engine":{}})");
    EXPECT_EQ(reply_text(shell.invoke("get_permissions")),
              R"({"microphone":"not_required","accessibility":"granted","input_monitoring":"granted","ready":true})");
    EXPECT_EQ(reply_text(shell.invoke("list_input_devices")), R"(["Mic A","Mic B"])");
    EXPECT_EQ(reply_text(shell.invoke("get_hotword_suggestions")), "[]");

    auto languages = shell.invoke("list_languages");
    ASSERT_TRUE(languages);
    ASSERT_EQ(languages->size(), 31u);
    EXPECT_EQ(languages->front().dump(), R"({"code":"auto","label":"Auto-detect"})");
    EXPECT_EQ(languages->back().dump(), R"({"code":"vi","label":"Vietnamese"})");

    auto models = shell.invoke("list_models");
    ASSERT_TRUE(models);
    ASSERT_EQ(models->size(), 8u);
    std::vector<std::string> keys;
    // The order of the keys is part of the shape each model row must have.
    for (const auto& [key, _] : models->front().items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "display_name", "size_bytes", "downloaded", "license_note",
                                              "damaged"}));
}

// The page asks for the permission status every 2 s: every probe runs on the one service thread
// "probes", none on a thread of its own, and never on the main thread.
TEST(CommandLayer, ProbesRunOneAfterTheOtherOnOneServiceThread) {
    CommandRig rig;
    std::mutex mutex;
    std::set<std::string> threads;
    const auto note_thread = [&] {
        std::lock_guard lock(mutex);
        threads.insert(corvane::util::current_thread_name());
    };
    corvane::commands::Services services;
    services.permission_status = [&] {
        note_thread();
        return Json{{"ready", true}};
    };
    services.input_devices = [&] {
        note_thread();
        return std::vector<std::string>{"Mic A"};
    };
    // Every call below goes through the probes, so each of the ten calls notes its thread.
    rig.shell->manage(std::make_shared<corvane::commands::Services>(services.with_defaults()));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reply_text(rig.shell->invoke("get_permissions")), R"({"ready":true})");
        EXPECT_EQ(reply_text(rig.shell->invoke("list_input_devices")), R"(["Mic A"])");
    }
    // Exactly one name after ten calls: no probe ran on the main thread or on a thread of its own.
    EXPECT_EQ(threads, (std::set<std::string>{"probes"}));
}

TEST(CommandLayer, ForwardingCommandsReachTheirServices) {
    CommandRig rig;
    auto& shell = *rig.shell;
    std::vector<std::string> requested;
    std::vector<std::string> crash_windows;
    corvane::commands::Services services;
    services.request_permission = [&](const std::string& which) { requested.push_back(which); };
    services.report_webview_crash =
        [&](const corvane::commands::WebviewCrashReport& report) -> corvane::util::Result<void> {
        crash_windows.push_back(report.window);
        // The failure has an inner cause; the reply must carry only "queue full".
        if (report.message == "refuse") return corvane::util::Error("queue full", corvane::util::Error("disk"));
        return {};
    };
    shell.manage(std::make_shared<corvane::commands::Services>(services));

    EXPECT_EQ(reply_text(shell.invoke("request_permission", {{"which", "Microphone"}})), "null");
    EXPECT_EQ(requested, std::vector<std::string>{"Microphone"});

    const Json report{{"message", "boom"}, {"stack", ""}, {"window", "overlay"}};
    EXPECT_EQ(reply_text(shell.invoke("report_webview_crash", {{"report", report}})), "null");
    Json refused = report;
    refused["message"] = "refuse";
    // A failing body replies its outermost message only.
    EXPECT_EQ(reply_text(shell.invoke("report_webview_crash", {{"report", refused}})), "error: queue full");
    // Both reports, the refused one too, reached the service.
    EXPECT_EQ(crash_windows, (std::vector<std::string>{"overlay", "overlay"}));

    // Until crash reporting provides its own, the logs folder is the data folder.
    std::filesystem::create_directories(rig.home.data_dir());
    EXPECT_EQ(reply_text(shell.invoke("open_logs_folder")), "null");
    EXPECT_EQ(shell.opened_folders(), std::vector<std::filesystem::path>{rig.home.data_dir()});

    // reload_ai replies at once; the outcome arrives as an event (tier C: rules only).
    EXPECT_EQ(reply_text(shell.invoke("reload_ai")), "null");
    // reload_ai answers before the reload ends, so the test polls for its event.
    EXPECT_TRUE(eventually([&] { return !shell.events_named("llm-ready").empty(); }));
    EXPECT_EQ(shell.events_named("llm-ready").front().payload, Json("rules-only"));
}

TEST(CommandLayer, RefusesUnknownNamesAndBadArgumentsBeforeTheBodyRuns) {
    CommandRig rig;
    auto& shell = *rig.shell;
    // Command names are matched exactly (case and separator), arguments are checked for presence
    // and type, and nested records are read field by field.
    const std::pair<std::string, Json> bad_calls[] = {
        {"Get_settings", Json::object()},
        {"get-settings", Json::object()},
        {"set_translate_mode", Json::object()},
        {"set_translate_mode", {{"on", "yes"}}},
        {"record_correction", {{"from", "a"}}},
        {"record_correction", {{"from", "a"}, {"to", 3}}},
        {"set_settings", {{"settings", "{}"}}},
        {"set_settings", {{"settings", {{"paused", "no"}}}}},
        {"download_model", {{"ID", "tiny"}}},
        {"report_webview_crash", {{"report", {{"message", "m"}, {"window", "main"}}}}},
    };
    const char* expected[] = {
        "unknown command: Get_settings",
        "unknown command: get-settings",
        "command set_translate_mode is missing the argument on",
        "command set_translate_mode: the argument on must be a boolean",
        "command record_correction is missing the argument to",
        "command record_correction: the argument to must be a string",
        "command set_settings: the argument settings must be an object",
        "command set_settings: the argument settings cannot be read",  // followed by the reader's reason
        "command download_model is missing the argument id",
        "command report_webview_crash: the argument report is not a struct WebviewCrashReport: missing field stack",
    };
    for (std::size_t i = 0; i < std::size(bad_calls); ++i) {
        SCOPED_TRACE(bad_calls[i].first + " " + bad_calls[i].second.dump());
        auto reply = shell.invoke(bad_calls[i].first, bad_calls[i].second);
        ASSERT_FALSE(reply);
        // A prefix check, since some messages go on with the reader's reason after the expected
        // text.
        EXPECT_EQ(reply.error().outer().rfind(expected[i], 0), 0u) << reply.error().outer();
    }
    // Nothing changed: no correction counted, no setting saved, translate still off.
    EXPECT_TRUE(corvane::util::lock_or_die(rig.managed->corrections, "corrections")->counts().empty());
    EXPECT_FALSE(rig.shared().translate_mode.load());
    EXPECT_FALSE(std::filesystem::exists(rig.home.data_dir() / "settings.json"));
}

TEST(CommandLayer, CommandsNeedingStateAreRefusedUntilItIsRegistered) {
    corvane::testing::DataHome home;
    auto shell = corvane::testing::HeadlessShell::create();
    corvane::platform::ShellHooks hooks;
    // The dispatcher is hooked in with no state registered, so commands that need it fail.
    hooks.on_command = corvane::commands::dispatch_command;
    ASSERT_TRUE(shell->start(std::move(hooks)));
    EXPECT_EQ(reply_text(shell->invoke("get_settings")),
              "error: command get_settings needs the application state, which is not registered yet");
    // A command that does not take the state still works.
    EXPECT_EQ(shell->invoke("list_languages")->size(), 31u);
    // download_model finds the state itself: its absence is that request's failure.
    EXPECT_EQ(reply_text(shell->invoke("download_model", {{"id", "tiny"}})),
              "error: download_model: the application state is not registered");
    shell->stop();
}

TEST(CommandLayer, CorrectionsAreCountedEvenWhenTheFileCannotBeWritten) {
    CommandRig rig;
    auto& shell = *rig.shell;
    // A file where the data folder must be: every save fails.
    std::filesystem::create_directories(rig.home.data_dir().parent_path());
    // A plain file where the data folder must be makes every save of the tracker fail.
    std::ofstream(rig.home.data_dir()) << "not a folder";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reply_text(shell.invoke("record_correction", {{"from", "post gress"}, {"to", "Postgres"}})), "null");
    EXPECT_EQ(reply_text(shell.invoke("get_hotword_suggestions")), R"([{"from":"post gress","to":"Postgres"}])");

    // Once the folder can be written, the next change saves everything counted so far.
    std::filesystem::remove(rig.home.data_dir());
    EXPECT_EQ(reply_text(shell.invoke("dismiss_hotword_suggestion", {{"from", "x"}, {"to", "y"}})), "null");
    // The dismiss's save also wrote the counts recorded while saving failed.
    auto saved = CorrectionTracker::load(rig.home.data_dir() / "corrections.json");
    EXPECT_EQ(saved.suggestions().size(), 1u);
    EXPECT_EQ(saved.dismissed().size(), 1u);
}

}  // namespace

namespace {

using corvane::config::Settings;

// The process-wide key tracker of this test program, bound to the default chords.
corvane::hotkey::SharedTracker& test_tracker() {
    // A function-local static is built once: it installs a tracker bound to the default chords as
    // the process-wide TRACKER and keeps a pointer to it.
    static corvane::hotkey::SharedTracker tracker = [] {
        auto t = std::make_shared<corvane::util::Guarded<corvane::hotkey::KeyTracker>>(
            std::in_place, "AltRight", "ControlLeft+AltLeft+Space", "AltRight+ShiftRight");
        corvane::hotkey::TRACKER.set(t);
        return *corvane::hotkey::TRACKER.get();
    }();
    return tracker;
}

std::vector<std::string> names(const std::optional<corvane::hotkey::Chord>& chord) {
    return chord ? chord->names() : std::vector<std::string>{};
}

// Streams opened by the process-wide recorder after every message sent so far was handled.
int settled_opens() {
    auto& mic = corvane::testing::process_microphone();
    // sync waits until the recorder has handled every message sent so far, so the open count is
    // final.
    corvane::audio::recorder()->sync();
    return mic.opens();
}

TEST(SetSettings, AppliesExactlyWhatDiffersBetweenTheOldAndNewRecord) {
    test_tracker();
    corvane::testing::process_microphone();
    struct Row {
        const char* what;
        std::function<void(Settings&)> change;
        bool arms;
        bool reloads;
    };
    // The old record gives "auto" and "de" models of their own, so the plain whisper model is
    // hidden and does not reload, while the "auto" entry and a switch to "de" (whose model
    // differs) do; a new input device arms unless dictation is paused.
    const Row rows[] = {
        {"unchanged", [](Settings&) {}, false, false},
        {"input device", [](Settings& s) { s.input_device = "Mic B"; }, true, false},
        {"input device while paused",
         [](Settings& s) {
             s.input_device = "Mic B";
             s.paused = true;
         },
         false, false},
        {"paused alone", [](Settings& s) { s.paused = true; }, false, false},
        {"whisper model hidden by the language's model", [](Settings& s) { s.whisper_model = "small"; }, false, false},
        {"the language's model", [](Settings& s) { s.per_language_model["auto"] = "base"; }, false, true},
        {"language with its own model", [](Settings& s) { s.language = "de"; }, false, true},
        {"engine", [](Settings& s) { s.engine = corvane::config::Engine::ParakeetEn; }, false, true},
        {"language model only", [](Settings& s) { s.llm_model = "llama-3.2-3b-instruct-q4_k_m"; }, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Settings old;
        old.per_language_model = {{"auto", "medium"}, {"de", "small"}};
        CommandRig rig(old);
        // The tray is built on the main thread so the shell records its menu updates.
        ASSERT_TRUE(corvane::testing::run_on_main(*rig.shell, [&] { ASSERT_TRUE(corvane::tray::build(rig.shell)); }));
        // Disarmed before the save, so an arm caused by the save shows up as a new open.
        corvane::audio::recorder()->disarm();
        const int opens_before = settled_opens();
        // Bindings that differ from every record's chords, so a rebinding by the save can be seen.
        corvane::util::lock_or_die(*test_tracker(), "tracker")->set_bindings("F1", "F2", "F3");
        const auto menu_updates_before = rig.shell->menu_updates().size();

        Settings next = old;
        row.change(next);
        ASSERT_EQ(reply_text(rig.shell->invoke("set_settings", {{"settings", next.to_json()}})), "null");

        EXPECT_EQ(rig.live_settings(), next);
        EXPECT_EQ(Settings::load(rig.home.data_dir() / "settings.json"), next);
        // Settled after the save, the opens grow only in the rows where the save arms the
        // microphone.
        EXPECT_EQ(settled_opens() > opens_before, row.arms);
        if (row.arms) {
            EXPECT_EQ(corvane::testing::process_microphone().open_device(), "Mic B");
        }
        // Reloads run on their own threads; a reload is seen by its loader call.
        if (row.reloads) {
            EXPECT_TRUE(rig.loader.wait_for(1));
        } else {
            // Generation 0 means no speech-engine reload was requested.
            EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 0u);
        }
        // The chords are bound again on every save, and the tray is refreshed.
        rig.shell->drain();
        auto tracker = corvane::util::lock_or_die(*test_tracker(), "tracker");
        EXPECT_EQ(names(tracker->ptt_chord()), names(corvane::hotkey::Chord::parse(next.ptt_hotkey)));
        EXPECT_GT(rig.shell->menu_updates().size(), menu_updates_before);
    }
}

TEST(SetSettings, AnUnknownLanguageIsSavedAsAuto) {
    CommandRig rig;
    Settings next;
    next.language = "xx";
    // The unknown language is saved as "auto", which makes the whole record equal to the defaults.
    ASSERT_EQ(reply_text(rig.shell->invoke("set_settings", {{"settings", next.to_json()}})), "null");
    EXPECT_EQ(rig.live_settings().language, "auto");
    EXPECT_EQ(reply_text(rig.shell->invoke("get_settings")), Settings{}.to_json().dump());
}

TEST(SetSettings, AFailedSaveChangesNothing) {
    test_tracker();
    corvane::testing::LogCapture log;
    CommandRig rig;
    std::filesystem::create_directories(rig.home.data_dir().parent_path());
    // A plain file where the data folder must be makes the save fail.
    std::ofstream(rig.home.data_dir()) << "not a folder";
    corvane::util::lock_or_die(*test_tracker(), "tracker")->set_bindings("F1", "F2", "F3");
    Settings next;
    next.engine = corvane::config::Engine::ParakeetEn;
    next.ptt_hotkey = "F9";
    auto reply = rig.shell->invoke("set_settings", {{"settings", next.to_json()}});
    ASSERT_FALSE(reply);
    // The page shows the reply as it is: it says what could not be saved, and where.
    const std::string fault = "cannot create the folder " + rig.home.data_dir().string() + " (File exists)";
    EXPECT_EQ(reply.error().outer(), "Your change was not saved: Corvane " + fault + ".");
    EXPECT_TRUE(log.has("WARN", "corvane_lib::actions",
                        "a change in the settings window was not saved: cannot create the folder " +
                            rig.home.data_dir().string() + ": File exists"));
    // Nothing the save would have applied happened: settings as before, no reload, hotkeys still
    // F1.
    EXPECT_EQ(rig.live_settings(), Settings{});
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 0u);
    EXPECT_EQ(names(corvane::util::lock_or_die(*test_tracker(), "tracker")->ptt_chord()),
              std::vector<std::string>{"F1"});
}

// The file is written by a save worker, never on the main thread: while the saves are held up
// the main thread answers other commands, and the reply to the save waits for its write.
TEST(SetSettings, TheSaveIsWrittenOffTheMainThreadAndAnsweredWhenDone) {
    CommandRig rig;
    auto hold = std::make_shared<std::promise<void>>();
    // The save worker is started with a hook that waits on the shared future, so every save waits
    // until hold is released.
    ASSERT_TRUE(
        corvane::actions::settings_saves(*rig.shell)->start([held = hold->get_future().share()] { held.wait(); }));
    Settings next;
    next.language = "fr";
    // The promise lives in a shared_ptr so the callback's copy keeps it alive for as long as the
    // callback may run.
    auto reply = std::make_shared<std::promise<corvane::util::Result<Json>>>();
    rig.shell->invoke_async("set_settings", {{"settings", next.to_json()}},
                            [reply](corvane::util::Result<Json> r) { reply->set_value(std::move(r)); });
    auto answered = reply->get_future();
    // The main thread still answers, and with the old settings, while the save waits.
    EXPECT_EQ(reply_text(rig.shell->invoke("get_settings")), Settings{}.to_json().dump());
    // A zero-length wait shows the reply has not been given yet.
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(rig.home.data_dir() / "settings.json"));

    hold->set_value();
    // Once released, the save is written and only then answered.
    EXPECT_EQ(reply_text(answered.get()), "null");
    EXPECT_EQ(Settings::load(rig.home.data_dir() / "settings.json").language, "fr");
    EXPECT_EQ(rig.live_settings().language, "fr");
}

TEST(TranslateMode, EverySwitchReloadsAndIsAnnounced) {
    CommandRig rig;
    // Setting the same value twice still reloads twice and is announced twice.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(reply_text(rig.shell->invoke("set_translate_mode", {{"on", true}})), "null");
    EXPECT_EQ(reply_text(rig.shell->invoke("get_translate_mode")), "true");
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 2u);
    const auto announced = rig.shell->events_named("translate-mode");
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[1].payload, Json(true));
    // Never saved.
    EXPECT_FALSE(std::filesystem::exists(rig.home.data_dir() / "settings.json"));
}

// ---- model commands

// A scripted transfer: each model id gets a list of (ms to let pass, downloaded, total) progress
// calls and an outcome; a gate can hold the transfer until the test opens it. The downloader
// keeps the scripts alive: a download thread may still run after its test let go of them.
struct FakeTransfers : std::enable_shared_from_this<FakeTransfers> {
    struct Script {
        std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> steps;
        std::optional<std::string> error;
        std::shared_ptr<std::promise<void>> gate;
    };
    std::shared_ptr<corvane::util::ManualClock> clock = std::make_shared<corvane::util::ManualClock>();
    std::map<std::string, Script> scripts;
    std::mutex mutex;
    std::vector<std::string> requested;

    corvane::commands::ModelDownloader downloader() {
        return [self = shared_from_this()](
                   std::string_view, const std::filesystem::path& dir, const corvane::models::ModelSpec& spec,
                   const corvane::models::Progress& progress) -> corvane::util::Result<std::filesystem::path> {
            // The lambda holds its own reference to the transfers, so the object outlives any test
            // that let go of it.
            FakeTransfers& t = *self;
            Script script;
            {
                std::lock_guard lock(t.mutex);
                t.requested.emplace_back(spec.id);
                // The script is copied under the lock and run without it, so a gated transfer does
                // not block requests(); operator[] gives an unscripted id an empty script, which
                // succeeds with no progress.
                script = t.scripts[std::string(spec.id)];
            }
            if (script.gate) script.gate->get_future().wait();
            for (auto [ms, downloaded, total] : script.steps) {
                // The manual clock is moved forward before each progress call, so throttling sees
                // the time the step stands for.
                t.clock->advance(std::chrono::milliseconds(ms));
                progress(downloaded, total);
            }
            if (script.error) return corvane::util::Error(*script.error, corvane::util::Error("cause"));
            // What a finished download leaves: the file at the catalogue's size (sparse here).
            const auto file = dir / spec.file;
            std::filesystem::create_directories(file.parent_path());
            // An empty file resized to the catalogue size, which is what the download check sees
            // as a complete file.
            std::ofstream(file, std::ios::binary | std::ios::trunc);
            std::filesystem::resize_file(file, spec.size);
            return file;
        };
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return requested;
    }
};

std::shared_ptr<FakeTransfers> install_transfers(CommandRig& rig) {
    auto transfers = std::make_shared<FakeTransfers>();
    corvane::commands::Services services;
    services.download = transfers->downloader();
    // The commands share the transfers' manual clock, so throttling follows the scripted times.
    services.clock = transfers->clock;
    rig.shell->manage(std::make_shared<corvane::commands::Services>(services));
    return transfers;
}

std::vector<std::string> progress_texts(corvane::testing::HeadlessShell& shell) {
    std::vector<std::string> out;
    for (const auto& e : shell.events_named("model-download-progress")) out.push_back(e.payload.dump());
    return out;
}

TEST(ModelCommands, ProgressIsThrottledAndTheLastChunkAlwaysReported) {
    CommandRig rig;
    auto transfers = install_transfers(rig);
    // Times add up to 100, 150, 160, 360 and 361 ms: 10 at 100 ms and 30 at 160 ms come too soon
    // after the previous report and are dropped, 20 at 150 ms and 60 at 360 ms pass, and 100 of
    // 100 is the last chunk.
    transfers->scripts["tiny"].steps = {{100, 10, 100}, {50, 20, 100}, {10, 30, 100}, {200, 60, 100}, {1, 100, 100}};
    ASSERT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", "tiny"}})), "null");
    EXPECT_EQ(progress_texts(*rig.shell), (std::vector<std::string>{R"({"id":"tiny","downloaded":20,"total":100})",
                                                                    R"({"id":"tiny","downloaded":60,"total":100})",
                                                                    R"({"id":"tiny","downloaded":100,"total":100})"}));
    // One models-changed event for the finished download.
    EXPECT_EQ(rig.shell->events_named("models-changed").size(), 1u);
    // Translate mode is off: no reload after a Whisper download.
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 0u);

    // A file complete in one chunk right away still reports once; with translate mode on a
    // Whisper download is followed by a reload.
    rig.shared().translate_mode = true;
    transfers->scripts["base"].steps = {{0, 5, 5}};
    ASSERT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", "base"}})), "null");
    EXPECT_EQ(progress_texts(*rig.shell).back(), R"({"id":"base","downloaded":5,"total":5})");
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 1u);
}

// The model a new user selected is not there yet: once its download ends, the speech engine
// loads it (no restart); a download of any other model loads nothing.
TEST(ModelCommands, DownloadingTheModelInUseReloadsItsEngine) {
    Settings settings;
    settings.whisper_model = "tiny";
    // The settings name "tiny" as the speech model, so only a download of "tiny" should reload.
    CommandRig rig(settings);
    install_transfers(rig);
    ASSERT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", "base"}})), "null");
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 0u);
    ASSERT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", "tiny"}})), "null");
    EXPECT_EQ(rig.shared().asr_slot->requested_generation(), 1u);
    ASSERT_TRUE(rig.loader.wait_for(1));
    // The loader was called once, for "tiny".
    EXPECT_EQ(rig.loader.calls(), (std::vector<std::pair<bool, std::string>>{{false, "tiny"}}));
}

TEST(ModelCommands, ParakeetFetchesItsCompanionsFirstAndStopsAtTheFirstFailure) {
    CommandRig rig;
    auto transfers = install_transfers(rig);
    const std::string parakeet(corvane::models::PARAKEET_ID);
    // The first companion fails: the reply is one plain sentence naming the HTTP status and
    // nothing else is requested.
    transfers->scripts["parakeet-decoder"] = {
        {{0, 1, 1}}, "download failed: HTTP 404 Not Found for https://host.example/decoder.int8.onnx", nullptr};
    EXPECT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", parakeet}})),
              "error: The model host refused the download (HTTP 404 Not Found) — try again later.");
    EXPECT_EQ(transfers->requests(), std::vector<std::string>{"parakeet-decoder"});
    EXPECT_TRUE(progress_texts(*rig.shell).empty());

    transfers->scripts["parakeet-decoder"] = {{{0, 1, 1}}, std::nullopt, nullptr};
    transfers->scripts[parakeet].steps = {{0, 9, 9}};
    // On retry the companions come first, in this order, with the model itself last.
    EXPECT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", parakeet}})), "null");
    EXPECT_EQ(transfers->requests(), (std::vector<std::string>{"parakeet-decoder", "parakeet-decoder",
                                                               "parakeet-joiner", "parakeet-tokens", parakeet}));
    // Only the model itself reports progress.
    EXPECT_EQ(progress_texts(*rig.shell),
              std::vector<std::string>{R"({"id":")" + parakeet + R"(","downloaded":9,"total":9})"});
    // Companions cannot be asked for by their own ids.
    EXPECT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", "parakeet-decoder"}})),
              "error: unknown model parakeet-decoder");
}

TEST(ModelCommands, AModelBeingDownloadedCanNeitherBeFetchedAgainNorDeleted) {
    CommandRig rig;
    auto transfers = install_transfers(rig);
    auto gate = std::make_shared<std::promise<void>>();
    transfers->scripts["small"].gate = gate;
    // Shared with the download thread, which may still be inside set_value when get returns.
    auto first = std::make_shared<std::promise<corvane::util::Result<Json>>>();
    rig.shell->invoke_async("download_model", {{"id", "small"}},
                            [first](corvane::util::Result<Json> reply) { first->set_value(std::move(reply)); });
    // Waits until the download thread has taken its script, so it is now held at the gate.
    ASSERT_TRUE(eventually([&] { return !transfers->requests().empty(); }));

    EXPECT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", "small"}})),
              "error: model small is already being downloaded");
    EXPECT_EQ(reply_text(rig.shell->invoke("delete_model", {{"id", "small"}})),
              "error: model small is being downloaded; try again when the download has ended");
    // Other models are not held up.
    EXPECT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", "tiny"}})), "null");

    // Opening the gate lets the first download finish and free its id, after which the delete
    // succeeds.
    gate->set_value();
    EXPECT_EQ(reply_text(first->get_future().get()), "null");
    EXPECT_EQ(reply_text(rig.shell->invoke("delete_model", {{"id", "small"}})), "null");
    EXPECT_EQ(reply_text(rig.shell->invoke("delete_model", {{"id", "nope"}})), "error: unknown model nope");
    // Three events: the finished "tiny" and "small" downloads and the deletion of "small"; the
    // refused delete adds none.
    EXPECT_EQ(rig.shell->events_named("models-changed").size(), 3u);
}

// A failed download reads as one sentence of what happened and what to do; the details (the
// address, the digests, the partial file) go to the log; and the row that showed the last
// progress is told to show its state again ("models-changed" after the last progress).
TEST(ModelCommands, AFailedDownloadIsOneSentenceWithTheDetailsInTheLog) {
    corvane::testing::LogCapture log;
    CommandRig rig;
    auto transfers = install_transfers(rig);
    const std::string detail =
        "checksum mismatch for /data/models/ggml-tiny.bin.part: expected be07e048, got 0000 — deleting corrupt file";
    // One progress step, then a failure whose detail must go to the log, not to the reply.
    transfers->scripts["tiny"] = {{{0, 100, 100}}, detail, nullptr};
    EXPECT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", "tiny"}})),
              "error: The file arrived damaged and was not kept — try again.");
    // The log keeps the full detail and its inner cause.
    EXPECT_TRUE(log.has("WARN", "corvane_lib::actions", "download of model tiny failed: " + detail + ": cause"));
    const auto events = rig.shell->events();
    std::vector<std::string> names;
    for (const auto& e : events)
        if (e.name == "model-download-progress" || e.name == "models-changed") names.push_back(e.name);
    // Only these two event kinds are compared, and their order: the reset comes after the last
    // progress.
    EXPECT_EQ(names, (std::vector<std::string>{"model-download-progress", "models-changed"}));
}

// Whatever ends a download's thread (here a throw that is no std::exception), the model's id is
// free again: it can be downloaded once more.
TEST(ModelCommands, ADownloadThatThrowsFreesItsModel) {
    CommandRig rig;
    corvane::commands::Services services;
    std::atomic<int> calls{0};
    services.download = [&calls](std::string_view, const std::filesystem::path&, const corvane::models::ModelSpec&,
                                 const corvane::models::Progress&) -> corvane::util::Result<std::filesystem::path> {
        // The first call throws a value that is no std::exception; every later call fails with an
        // HTTP status.
        if (calls.fetch_add(1) == 0) throw 42;
        return corvane::util::Error("download failed: HTTP 503 Service Unavailable for https://host.example/x");
    };
    rig.shell->manage(std::make_shared<corvane::commands::Services>(services));
    const std::string first = reply_text(rig.shell->invoke("download_model", {{"id", "tiny"}}));
    // Only an error is required for the throw; its wording is not pinned.
    EXPECT_NE(first.find("error: "), std::string::npos) << first;
    EXPECT_EQ(reply_text(rig.shell->invoke("download_model", {{"id", "tiny"}})),
              "error: The model host refused the download (HTTP 503 Service Unavailable) — try again later.");
    EXPECT_EQ(calls.load(), 2);
    // Waits until all helper threads have ended, so the thrown download left none running.
    EXPECT_TRUE(corvane::util::wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// A deletion is logged, and one of a model in use says what follows from it.
TEST(ModelCommands, DeletingAModelInUseIsLoggedAsSuch) {
    corvane::testing::LogCapture logs;
    // With tier B and default settings, the rig holds these two models as the ones in use.
    CommandRig rig(corvane::config::Settings{}, corvane::capability::Tier::B);
    EXPECT_EQ(reply_text(rig.shell->invoke("delete_model", {{"id", "llama-3.2-3b-instruct-q4_k_m"}})), "null");
    EXPECT_TRUE(logs.has("WARN", "corvane_lib::actions",
                         "model llama-3.2-3b-instruct-q4_k_m deleted: it is the clean-up model in use; it stays loaded "
                         "until the next reload, after which clean-up uses the rules"));
    EXPECT_EQ(reply_text(rig.shell->invoke("delete_model", {{"id", "large-v3-turbo"}})), "null");
    EXPECT_TRUE(logs.has("WARN", "corvane_lib::actions",
                         "model large-v3-turbo deleted: it is the speech model in use; it stays loaded until the next "
                         "reload, after which dictation needs another model"));
    // A model not in use is logged at INFO with no further note.
    EXPECT_EQ(reply_text(rig.shell->invoke("delete_model", {{"id", "small"}})), "null");
    EXPECT_TRUE(logs.has("INFO", "corvane_lib::actions", "model small deleted"));
}

}  // namespace
