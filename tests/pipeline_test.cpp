/*
 * Drives the dictation pipeline end to end through a Rig that joins a real recorder over a
 * scripted microphone to fakes for delivery, the frontmost app, voice trimming, end-of-speech
 * detection, the clock, the ASR engine and the language model. Tests either push hotkey events
 * through run on a runner thread and compare the state, transcript, info and error entries the
 * EventLog records, or call the pipeline's free functions (transcribe, post_process,
 * finish_dictation, wait_modifiers_clear, is_pure_silence) directly. Each Rig builds a fresh
 * Shared, so cases share nothing except the scratch data directory, whose stats.json each Rig
 * deletes. Toggle recordings start watcher threads that hold Shared until they end, and the Rig's
 * destructor checks that they have.
 */
#include "pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "config.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_pipeline.h"
#include "fakes/log_capture.h"
#include "fakes/scratch_dir.h"
#include "hotwords.h"
#include "llm/rules.h"
#include "snippets.h"
#include "util/json.h"
#include "util/thread.h"

namespace corvane::pipeline {
namespace {

using hotkey::HotkeyEvent;
using testing::EventLog;
using testing::state_event;
using Event = EventLog::Event;

// Short names for the five hotkey events that the transition tables are written in.
constexpr HotkeyEvent kPttDown = HotkeyEvent::PttPressed;
constexpr HotkeyEvent kPttUp = HotkeyEvent::PttReleased;
constexpr HotkeyEvent kToggle = HotkeyEvent::TogglePressed;
constexpr HotkeyEvent kCmdDown = HotkeyEvent::CommandPressed;
constexpr HotkeyEvent kCmdUp = HotkeyEvent::CommandReleased;

// Expected log entries: state_event builds the "state" entries, and the helpers below pair a kind
// with its text, so a whole run compares as one vector of pairs.
const Event kRecording = state_event("recording");
const Event kRecordingCommand = state_event("recording_command");
const Event kProcessing = state_event("processing");
const Event kIdle = state_event("idle");
Event transcript(const std::string& text) { return {"transcript", text}; }
Event info(const std::string& text) { return {"info", text}; }
Event error(const std::string& text) { return {"error", text}; }
// The info a recording ends with when nothing was recognized; the tests below also expect it for a
// pause, a whitespace-only transcript, 1600 near-silent samples and a short tap with no audio.
const Event kNoSpeech = info("No speech detected.");

// Every dictation writes stats.json into the data directory: keep it in a scratch folder.
const config::DataDirProvider data_dir = [] {
    // Function-local static: one scratch directory for the whole test binary, made on the first
    // call, so every Rig and stats_file() agree on the same path.
    static const testing::ScratchDir dir;
    return dir.path();
};

// Each Rig deletes this file when built, so a test can tell whether its own dictation wrote it.
std::filesystem::path stats_file() { return data_dir() / "stats.json"; }

// The pipeline with a real recorder on a scripted 16 kHz microphone "Mic", fake desktop, fake
// voice-activity detection (loud samples are speech) and a fake Whisper engine.
class Rig {
public:
    // Builds in the order the pipeline needs: the microphone becomes the default device before the
    // recorder arms, sync waits for the arm to be handled, and only then are the services gathered
    // into Shared. The defaults give clean-up off, no hotwords and the pipeline's own clean-up
    // limit.
    explicit Rig(config::Settings settings = default_settings(),
                 std::chrono::nanoseconds cleanup_limit = pipeline::CLEANUP_LIMIT) {
        backend->set_default(backend->add_device("Mic", 16000, 1));
        // Armed before any speak(), so samples fed while no recording runs land in the pre-roll
        // that the first recording starts with.
        recorder.arm("");
        EXPECT_TRUE(recorder.sync());
        Services services;
        services.delivery = delivery;
        services.frontmost = frontmost;
        services.trimmer = trimmer;
        services.make_end_of_speech = end_of_speech.factory();
        // Read atomically on each call, so a test may flip modifiers_held while the pipeline runs;
        // the probe always returns a value, never nullopt, so a tracker always looks present.
        services.any_modifier_down = [this]() -> std::optional<bool> { return modifiers_held.load(); };
        services.clock = clock;
        // Lets a test make watcher starts fail; when thread_starter is empty each watcher goes to
        // util::spawn with an empty name. The lambda captures this, so watchers must end before
        // the Rig does.
        services.start_thread = [this](std::function<void()> body) -> util::Result<void> {
            if (thread_starter) return thread_starter(std::move(body));
            return util::spawn("", std::move(body));
        };
        services.data_dir = data_dir;
        services.cleanup_limit = cleanup_limit;
        // notify may be called off the test thread, so notes is filled and read under the same
        // mutex.
        services.notify = [this](const std::string& title, const std::string& body) {
            std::lock_guard lock(notes_mutex);
            notes.emplace_back(title, body);
        };
        // Tests reach the pipeline's settings, state, toggle_session, stats and model slots
        // through this pointer.
        shared =
            std::make_shared<Shared>(config::AppConfig{}, std::move(settings), stats::Stats{}, std::move(services));
        // The engine gets its own copy of the script, so a test that changes engine_script later
        // must call install_engine again; the calls record is shared between copies, as
        // EngineSelection relies on.
        install_engine(engine_script);
        std::error_code ignored;
        // Removes stats.json left by an earlier Rig in the shared scratch directory; the error
        // code absorbs the case where there is none.
        std::filesystem::remove(stats_file(), ignored);
    }

    ~Rig() {
        // Zero marks no toggle session, so a watcher polling for its session sees it gone and
        // ends.
        shared->toggle_session.store(0);  // ends any watcher still polling
        // Closes the channel and joins the runner when a test started it without finishing.
        if (runner.joinable()) finish();
        // Watchers use this rig's fakes until they end; the last one to end lets go of them.
        EXPECT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)))
            << "a watcher outlived its test";
        // A count of 1 proves no runner or watcher still holds Shared; reset then destroys it now,
        // before log, tx and runner, which are declared after it and would otherwise be destroyed
        // first.
        EXPECT_EQ(shared.use_count(), 1);
        shared.reset();
    }

    // With clean-up off and no hotwords the delivered text is exactly what the fake engine
    // returns, so tables can expect "hello world" verbatim.
    static config::Settings default_settings() {
        config::Settings settings;
        settings.cleanup = config::CleanupMode::Off;
        settings.hotwords.clear();
        return settings;
    }

    void install_engine(testing::FakeAsrEngine::Script script) {
        // Replaces whatever engine the slot held, so later transcriptions use the new script.
        shared->asr_slot->put(std::make_unique<testing::FakeAsrEngine>(std::move(script)));
    }

    void set_llm(std::shared_ptr<llm::LlmBackend> backend_ptr) { shared->llm_slot.put(std::move(backend_ptr)); }
    // Written through the settings lock; the pipeline reads the flag on later events, so pausing
    // after a press affects the release.
    void set_paused(bool paused) { (*shared->settings.lock())->paused = paused; }

    // Speech the microphone hears now (pre-roll while armed, the recording once started).
    void speak(std::size_t samples = 8000, float value = 0.5f) { ASSERT_TRUE(backend->feed_constant(samples, value)); }

    // Runs the pipeline over these events on its own thread and waits until it has handled them all.
    void run_all(std::vector<HotkeyEvent> events) {
        // Each run_all makes a new channel and runner, so a test may call it more than once on one
        // rig.
        start();
        for (HotkeyEvent e : events) send(e);
        // finish drops the sender and joins; run ends once the closed channel is drained, so the
        // log is complete here except for work a watcher still does on its own thread.
        finish();
    }

    void start() {
        // A fresh channel per start, because finish leaves the previous sender empty and the
        // runner joined.
        auto [sender, receiver] = util::channel<HotkeyEvent>();
        tx = std::move(sender);
        // run gets its own reference to Shared and borrows the recorder and the log sink, all of
        // which outlive the join in finish.
        runner = std::thread(
            [this, rx = std::move(receiver)]() mutable { run(shared, recorder, std::move(rx), log.sink()); });
    }
    // A failing ASSERT here ends only this helper, not the calling test, since it returns void.
    void send(HotkeyEvent event) { ASSERT_TRUE(tx->send(event)); }
    void finish() {
        tx.reset();
        // Blocks until run has handled every event sent before the sender was dropped.
        runner.join();
    }

    // Shared with the recorder, which reads the scripted samples from it; tests feed it through
    // speak().
    std::shared_ptr<testing::FakeAudioBackend> backend = std::make_shared<testing::FakeAudioBackend>();
    // Times the recordings; the test moves it.
    std::shared_ptr<util::ManualClock> audio_clock = std::make_shared<util::ManualClock>();
    // Declared after backend and audio_clock because members are initialized in declaration order
    // and the recorder is built from both.
    audio::Recorder recorder = audio::Recorder::spawn(backend, {std::chrono::seconds(10), audio_clock});
    std::shared_ptr<testing::FakeDelivery> delivery = std::make_shared<testing::FakeDelivery>();
    std::shared_ptr<testing::FakeFrontmostApp> frontmost = std::make_shared<testing::FakeFrontmostApp>();
    std::shared_ptr<testing::FakeTrimmer> trimmer = std::make_shared<testing::FakeTrimmer>();
    // Hands out one scripted detector per watcher, indexed from 0; tests end, hold, release or
    // wait on them by that index.
    testing::FakeEndOfSpeech end_of_speech;
    // The pipeline's clock: its sleeps are counted, which WaitModifiersClear checks, and the
    // engine's work sleeps on it to give the timing the stats log reports.
    std::shared_ptr<testing::YieldingClock> clock = std::make_shared<testing::YieldingClock>();
    std::atomic<bool> modifiers_held{false};
    // Replaces how the pipeline starts its watcher threads; none: util::spawn.
    std::function<util::Result<void>(std::function<void()>)> thread_starter;
    // The default script answers "hello world"; tests set calls, entered, gate, throws, result, id
    // or work and then call install_engine.
    testing::FakeAsrEngine::Script engine_script;
    std::shared_ptr<Shared> shared;
    EventLog log;
    // Empty after finish; dropping the sender is how run learns that no more events will come.
    std::optional<util::Sender<HotkeyEvent>> tx;
    std::thread runner;
    std::mutex notes_mutex;
    // Pairs of title and body, in the order notify was called.
    std::vector<std::pair<std::string, std::string>> notes;  // what the user was told
};

// Each case starts from a rig with pre-roll speech, so the first recording transcribes to "hello
// world"; a second recording in the same run has no speech and ends in kNoSpeech. Paused runs log
// nothing, and presses that don't fit the recording under way are dropped without an event.
TEST(PipelineRun, TransitionTable) {
    struct Case {
        const char* what;
        bool paused;
        std::vector<HotkeyEvent> events;
        std::vector<Event> expected;
    };
    const std::vector<Event> dictation{kRecording, kProcessing, transcript("hello world"), kIdle};
    const Case cases[] = {
        {"push-to-talk", false, {kPttDown, kPttUp}, dictation},
        {"push-to-talk while paused", true, {kPttDown, kPttUp}, {}},
        {"release without a recording", false, {kPttUp}, {}},
        {"second press while recording", false, {kPttDown, kPttDown, kPttUp}, dictation},
        {"toggle pressed twice", false, {kToggle, kToggle}, dictation},
        {"toggle while paused", true, {kToggle, kToggle}, {}},
        {"push-to-talk during a toggle recording is ignored, release too",
         false,
         {kToggle, kPttDown, kPttUp, kToggle},
         dictation},
        {"toggle during a push-to-talk recording is ignored", false, {kPttDown, kToggle, kPttUp}, dictation},
        {"command press", false, {kCmdDown}, {kRecordingCommand}},
        {"command while paused", true, {kCmdDown, kCmdUp}, {}},
        {"command release without a recording", false, {kCmdUp}, {}},
        {"push-to-talk release during a command recording", false, {kCmdDown, kPttUp}, {kRecordingCommand}},
        {"command chord completed while push-to-talk is held",
         false,
         {kPttDown, kCmdDown, kPttUp, kCmdUp, kPttDown},
         {kRecording, kProcessing, transcript("hello world"), kIdle, kRecording}},
        {"events queued behind a dictation start from idle",
         false,
         {kPttDown, kPttUp, kPttDown, kPttUp},
         {kRecording, kProcessing, transcript("hello world"), kIdle, kRecording, kProcessing, kNoSpeech, kIdle}},
    };
    // A new Rig per case, so no state, session or stats carry over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Set before any event, so a paused case never starts recording and logs nothing at all.
        rig.set_paused(c.paused);
        rig.speak();  // pre-roll: the first recording starts with it
        rig.run_all(c.events);
        EXPECT_EQ(rig.log.events(), c.expected);
        // An outcome is always followed by a state, so the last entry of a non-empty log must be a
        // state entry.
        if (!rig.log.events().empty() && rig.log.events().back().first != "state") ADD_FAILURE() << "state is not last";
    }
}

// set_state reports every call even when the state does not change: Idle twice logs kIdle twice.
TEST(PipelineRun, ReportsEachStateEvenWhenUnchanged) {
    Rig rig;
    set_state(*rig.shared, PipelineState::Idle, rig.log.sink());
    set_state(*rig.shared, PipelineState::Idle, rig.log.sink());
    EXPECT_EQ(rig.log.events(), (std::vector<Event>{kIdle, kIdle}));
    // The name is snake case, matching the text the indicator states use.
    EXPECT_EQ(state_name(PipelineState::RecordingCommand), "recording_command");
}

// With no second toggle, detector 0 ends the recording: the watcher transcribes, delivers and
// clears toggle_session to 0, so a later toggle starts a new session instead of stopping the old
// one.
TEST(PipelineRun, TheWatcherFinishesAToggleDictationThatEndsInSilence) {
    Rig rig;
    rig.start();
    rig.send(kToggle);
    ASSERT_TRUE(rig.log.wait_for("state", "\"recording\""));
    // Waits until the recorder has started, so the samples fed next go into the recording and not
    // the pre-roll.
    ASSERT_TRUE(rig.recorder.sync());
    rig.speak();
    // Detector 0 is the one the first watcher made; end reports that speech has ended.
    rig.end_of_speech.end(0);
    ASSERT_TRUE(rig.log.wait_for("state", "\"idle\""));
    EXPECT_EQ(rig.log.events(), (std::vector<Event>{kRecording, kProcessing, transcript("hello world"), kIdle}));
    EXPECT_EQ(rig.delivery->injected(), std::vector<std::string>{"hello world"});
    EXPECT_EQ(rig.shared->toggle_session.load(), 0u);

    rig.send(kToggle);  // a new toggle recording, not the end of the old one
    // The third argument counts matches: this waits for the second "recording" state.
    ASSERT_TRUE(rig.log.wait_for("state", "\"recording\"", 2));
}

// The engine's entered and gate latches freeze the watcher in the middle of transcribing; a toggle
// and a release sent then must be ignored, so only one dictation's events appear once the gate
// opens.
TEST(PipelineRun, ASecondPressWhileTheWatcherFinishesIsIgnored) {
    Rig rig;
    auto entered = std::make_shared<testing::Latch>();
    auto gate = std::make_shared<testing::Latch>();
    rig.engine_script.entered = entered;
    rig.engine_script.gate = gate;
    rig.install_engine(rig.engine_script);
    rig.speak();
    rig.start();
    rig.send(kToggle);
    ASSERT_TRUE(rig.log.wait_for("state", "\"recording\""));
    rig.end_of_speech.end(0);
    ASSERT_TRUE(entered->wait());  // the watcher is transcribing: state processing
    rig.send(kToggle);
    rig.send(kPttUp);
    rig.finish();  // both presses handled while the watcher still holds the dictation
    // Opened only after finish, so both presses were surely handled while the watcher was still
    // blocked.
    gate->open();
    ASSERT_TRUE(rig.log.wait_for("state", "\"idle\""));
    EXPECT_EQ(rig.log.events(), (std::vector<Event>{kRecording, kProcessing, transcript("hello world"), kIdle}));
}

// Detector 0 belongs to session 1 and is held inside its detector while the user ends session 1
// and opens session 2. Released believing speech ended, its watcher must see that toggle_session
// no longer holds its session and do nothing: one processing state only, and session 2 keeps
// recording.
TEST(PipelineRun, AWatcherOfAnEarlierToggleSessionCannotEndALaterOne) {
    Rig rig;
    rig.speak();
    // hold makes detector 0 block once entered, until release(0).
    rig.end_of_speech.hold(0);
    rig.start();
    rig.send(kToggle);
    ASSERT_TRUE(rig.end_of_speech.wait_entered(0));  // watcher 0 is inside its detector
    rig.send(kToggle);                               // ends session 1
    ASSERT_TRUE(rig.log.wait_for("state", "\"idle\""));
    rig.send(kToggle);  // session 2
    ASSERT_TRUE(rig.log.wait_for("state", "\"recording\"", 2));
    rig.end_of_speech.end(0);
    rig.end_of_speech.release(0);  // watcher 0 now believes speech ended
    // The detector is destroyed only after its watcher is done with it, so the watcher's decision
    // is made before the checks below.
    ASSERT_TRUE(rig.end_of_speech.wait_destroyed(0));
    EXPECT_EQ(rig.log.count("state", "\"processing\""), 1u);
    EXPECT_NE(rig.shared->toggle_session.load(), 0u);
    EXPECT_EQ(*(*rig.shared->state.lock()), PipelineState::Recording);
}

TEST(PipelineRun, APushToTalkReleaseCannotFinishAToggleRecording) {
    // The watcher swaps the session off a moment before it reports processing; a release that
    // arrives in between must not start a second finish beside the watcher's.
    Rig rig;
    rig.start();
    rig.send(kToggle);
    ASSERT_TRUE(rig.log.wait_for("state", "\"recording\""));
    // Does what the watcher does first, with no watcher to finish the recording; the release must
    // leave it alone, so the log holds only kRecording.
    rig.shared->toggle_session.store(0);
    rig.send(kPttUp);
    rig.finish();
    EXPECT_EQ(rig.log.events(), std::vector<Event>{kRecording});
}

TEST(PipelineRun, AFaultThatEndsTheWatcherStillReturnsToIdle) {
    Rig rig;
    // throws makes the fake engine raise from inside the watcher; the run still goes to idle with
    // no error event, and a new press is taken afterwards.
    rig.engine_script.throws = true;
    rig.install_engine(rig.engine_script);
    rig.speak();
    rig.start();
    rig.send(kToggle);
    ASSERT_TRUE(rig.log.wait_for("state", "\"recording\""));
    rig.end_of_speech.end(0);
    ASSERT_TRUE(rig.log.wait_for("state", "\"idle\""));
    rig.send(kPttDown);  // the pipeline takes hotkeys again
    ASSERT_TRUE(rig.log.wait_for("state", "\"recording\"", 2));
    EXPECT_EQ(rig.log.events(), (std::vector<Event>{kRecording, kProcessing, kIdle, kRecording}));
}

// With every watcher start failing, a toggle recording is finished at once: the spawn error
// appears in the user's error and the WARN log, the state returns to Idle and toggle_session is
// cleared.
TEST(PipelineRun, AWatcherThatCannotStartFailsTheDictationAndReturnsToIdle) {
    testing::LogCapture logs;
    Rig rig;
    rig.thread_starter = [](std::function<void()>) -> util::Result<void> {
        return util::Error("failed to spawn thread \"\": Resource temporarily unavailable");
    };
    rig.speak();
    // One toggle only: the failed watcher start ends the recording without a second press.
    rig.run_all({kToggle});
    const std::string failure = "failed to spawn thread \"\": Resource temporarily unavailable";
    EXPECT_EQ(rig.log.events(),
              (std::vector<Event>{kRecording, kProcessing, error("Dictation failed: " + failure), kIdle}));
    EXPECT_EQ(*rig.shared->state.lock().value(), PipelineState::Idle);
    EXPECT_EQ(rig.shared->toggle_session.load(), 0u);
    EXPECT_TRUE(logs.has("WARN", "corvane_lib::pipeline", "dictation failed: " + failure));

    // Dictation goes on working once threads can be started again.
    rig.thread_starter = nullptr;
    rig.log.clear();
    rig.speak();
    rig.run_all({kPttDown, kPttUp});
    EXPECT_EQ(rig.log.events(), (std::vector<Event>{kRecording, kProcessing, transcript("hello world"), kIdle}));
}

TEST(PipelineRun, WatcherWithoutADetectorLeavesTheEndToASecondPress) {
    testing::LogCapture logs;
    Rig rig;
    // The detector factory fails, so the watcher logs the VAD error and the recording runs until
    // the second toggle ends it normally.
    rig.end_of_speech.fail_creation(true);
    rig.speak();
    rig.run_all({kToggle, kToggle});
    ASSERT_TRUE(
        util::wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));  // the watcher has logged
    EXPECT_EQ(rig.log.events(), (std::vector<Event>{kRecording, kProcessing, transcript("hello world"), kIdle}));
    // The watcher logs on its own thread, which may still be ending.
    ASSERT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_TRUE(logs.has("ERROR", "corvane_lib::pipeline", "VAD init failed: model session unavailable"));
}

TEST(PipelineRun, PausingDuringARecordingEndsQuietly) {
    // Pausing after the key went down must end with kNoSpeech and deliver nothing, whether or not
    // the recorder was disarmed as well.
    for (bool microphone_released : {false, true}) {
        SCOPED_TRACE(microphone_released ? "pause released the microphone" : "paused only");
        Rig rig;
        rig.start();
        rig.send(kPttDown);
        ASSERT_TRUE(rig.log.wait_for("state", "\"recording\""));
        rig.speak();
        rig.set_paused(true);
        if (microphone_released) rig.recorder.disarm();  // what the tray's pause does
        rig.send(kPttUp);
        rig.finish();
        EXPECT_EQ(rig.log.events(), (std::vector<Event>{kRecording, kProcessing, kNoSpeech, kIdle}));
        EXPECT_TRUE(rig.delivery->injected().empty());
    }
}

// Where the clean-up model cannot answer within its limit, each dictation still waits the limit
// and then uses the rules; the user is told so once a session, in words, with what to choose.
TEST(ProcessingChain, ACleanupModelTooSlowHereIsToldOnceASession) {
    // Auto clean-up with a 50 ms limit and a model held so it never answers in time: each of the
    // two dictations waits the limit and falls back to llm::rules::cleanup.
    config::Settings settings = Rig::default_settings();
    settings.cleanup = config::CleanupMode::Auto;
    Rig rig(settings, std::chrono::milliseconds(50));
    auto model = std::make_shared<testing::FakeLlm>(std::string("From the model."));
    // hold keeps every call waiting until release; releasing after both runs lets the waiting
    // calls end before the rig is torn down.
    model->hold();
    rig.set_llm(model);
    for (int dictation = 0; dictation < 2; ++dictation) {
        rig.speak();
        rig.run_all({kPttDown, kPttUp});
    }
    model->release();
    // Both transcripts are the rules' output, so both dictations fell back.
    EXPECT_EQ(rig.log.count("transcript", llm::rules::cleanup("hello world")), 2u);
    std::lock_guard lock(rig.notes_mutex);
    // One note for two dictations on this rig; the 50ms in its body is the cleanup_limit passed to
    // the Rig.
    ASSERT_EQ(rig.notes.size(), 1u);
    EXPECT_EQ(rig.notes[0].first, "AI clean-up is too slow on this computer");
    EXPECT_EQ(rig.notes[0].second,
              "The AI clean-up model did not answer within its 50ms limit on this computer, so the rules cleaned up "
              "the text instead — and each dictation waits that long first. To skip the wait, choose \"Rules only\" "
              "on the AI & Cleanup page of the settings, or download and use the smaller model there (Llama 3.2 3B).");
}

// Each case records an instruction from pre-roll speech, then runs command down and up; arrange
// sets the selection, the frontmost-app script, the model, the engine or the microphone, and
// outcome lists the events between processing and idle. No case writes stats.
TEST(CommandMode, OutcomeTable) {
    const std::string failed = "Command mode failed: ";
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        std::vector<Event> outcome;  // between processing and idle
        std::vector<std::string> injected;
    };
    // A model that answers every call with "Rewritten text.".
    auto with_llm = [](Rig& rig) { rig.set_llm(std::make_shared<testing::FakeLlm>(std::string("Rewritten text."))); };
    const Case cases[] = {
        {"rewrites the selection",
         [&](Rig& rig) {
             with_llm(rig);
             rig.delivery->set_selection(std::string("some text "));
             rig.frontmost->script({"org.editor"});
         },
         {transcript("Rewritten text.")},
         {"Rewritten text."}},
        {"no application known before or after counts as unchanged focus",
         [&](Rig& rig) {
             with_llm(rig);
             rig.delivery->set_selection(std::string("x"));
         },
         {transcript("Rewritten text.")},
         {"Rewritten text."}},
        {"nothing selected",
         [&](Rig& rig) {
             with_llm(rig);
             // Only whitespace counts as nothing selected, the same as an empty selection.
             rig.delivery->set_selection(std::string(" \n\t"));
         },
         {error(failed + "select some text first, then hold the command key and speak.")},
         {}},
        {"selection cannot be read",
         [&](Rig& rig) { rig.delivery->set_selection(util::Error("clipboard unavailable")); },
         {error(failed + "clipboard unavailable")},
         {}},
        {"no language model",
         [&](Rig& rig) { rig.delivery->set_selection(std::string("x")); },
         {error(failed + "no AI backend available for command mode (see AI & Cleanup settings)")},
         {}},
        {"language model fails",
         [&](Rig& rig) {
             // A model whose calls fail gets the same message as having no model at all.
             rig.set_llm(std::make_shared<testing::FakeLlm>(util::Error("out of memory")));
             rig.delivery->set_selection(std::string("x"));
         },
         {error(failed + "no AI backend available for command mode (see AI & Cleanup settings)")},
         {}},
        {"rewrite cut off by the token budget",
         [&](Rig& rig) {
             // StopReason::Budget means the rewrite was cut off, so nothing is inserted; the
             // message names the 256-token limit.
             rig.set_llm(
                 std::make_shared<testing::FakeLlm>([](const testing::FakeLlm::Call&) -> util::Result<llm::Completion> {
                     return llm::Completion{"An expanded paragraph that never got to its", llm::StopReason::Budget};
                 }));
             rig.delivery->set_selection(std::string("a short note"));
         },
         {error(failed + "the AI's rewrite was cut off at the 256-token limit for a selection this long; nothing was "
                         "changed — try a shorter instruction or select less text")},
         {}},
        {"focus changed while rewriting",
         [&](Rig& rig) {
             with_llm(rig);
             rig.delivery->set_selection(std::string("x"));
             // Two different apps before and after the rewrite: nothing is inserted.
             rig.frontmost->script({"org.editor", "org.browser"});
         },
         {error(failed + "focus changed while rewriting; nothing was inserted")},
         {}},
        {"an application appeared while rewriting",
         [&](Rig& rig) {
             with_llm(rig);
             rig.delivery->set_selection(std::string("x"));
             // From no known app to one also counts as a change, unlike none on both sides in the
             // second case.
             rig.frontmost->script({std::nullopt, "org.browser"});
         },
         {error(failed + "focus changed while rewriting; nothing was inserted")},
         {}},
        {"no instruction heard",
         [&](Rig& rig) {
             with_llm(rig);
             rig.delivery->set_selection(std::string("x"));
             // With the threshold above the 0.5 samples that speak() feeds, the trimmer finds no
             // speech, so the model is never asked.
             rig.trimmer->threshold = 1.0f;
         },
         {info("No instruction heard.")},
         {}},
        {"engine error",
         [&](Rig& rig) {
             rig.delivery->set_selection(std::string("x"));
             // The engine fails before a model would be needed, so none is set here.
             rig.engine_script.result = util::Error("Failed to run the encoder.");
             rig.install_engine(rig.engine_script);
         },
         {error(failed + "Failed to run the encoder.")},
         {}},
        {"delivery fails",
         [&](Rig& rig) {
             with_llm(rig);
             rig.delivery->set_selection(std::string("x"));
             // Rewriting succeeds and only the injection fails, so injected() stays empty.
             rig.delivery->fail_injection("typing failed");
         },
         {error(failed + "typing failed")},
         {}},
        {"microphone cannot be opened",
         [&](Rig& rig) {
             // Disarming closes the microphone; with no default device left, the command start
             // cannot open it again.
             rig.recorder.disarm();
             rig.backend->set_default(std::nullopt);  // the start cannot arm again
         },
         {error(failed + "no microphone found — is the sound server running?")},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture logs;
        Rig rig;
        rig.speak();
        c.arrange(rig);
        rig.run_all({kCmdDown, kCmdUp});
        // Every case begins with the command recording and processing and ends in idle, whatever
        // the outcome.
        std::vector<Event> expected{kRecordingCommand, kProcessing};
        expected.insert(expected.end(), c.outcome.begin(), c.outcome.end());
        expected.push_back(kIdle);
        EXPECT_EQ(rig.log.events(), expected);
        EXPECT_EQ(rig.delivery->injected(), c.injected);
        EXPECT_FALSE(std::filesystem::exists(stats_file()));  // commands are not counted
        // A failure is logged in full: the indicator has room for only the start of it.
        for (const Event& event : c.outcome) {
            if (event.first != "error") continue;
            // The log line has a lower-case prefix and the same detail as the error event after
            // "Command mode failed: ".
            EXPECT_TRUE(logs.has("WARN", "corvane_lib::pipeline",
                                 "command mode failed: " + event.second.substr(failed.size())));
        }
    }
}

// Pausing during a command recording drops the instruction as not heard, with no error.
TEST(CommandMode, PausedDuringTheRecording) {
    Rig rig;
    rig.delivery->set_selection(std::string("x"));
    rig.start();
    rig.send(kCmdDown);
    ASSERT_TRUE(rig.log.wait_for("state", "\"recording_command\""));
    rig.speak();
    rig.set_paused(true);
    rig.send(kCmdUp);
    rig.finish();
    EXPECT_EQ(rig.log.events(),
              (std::vector<Event>{kRecordingCommand, kProcessing, info("No instruction heard."), kIdle}));
}

// is_pure_silence judges only buffers longer than 1600 samples, 0.1 s at 16 kHz: 0.00009 counts as
// silent and 0.0001 does not, a NaN counts as silent, and one loud sample anywhere ends the
// silence.
TEST(ProcessingChain, SilenceIsJudgedOnlyAbove1600Samples) {
    EXPECT_FALSE(is_pure_silence(std::vector<float>(1600, 0.0f)));
    EXPECT_TRUE(is_pure_silence(std::vector<float>(1601, 0.00009f)));
    EXPECT_FALSE(is_pure_silence(std::vector<float>(1601, 0.0001f)));
    std::vector<float> with_nan(2000, 0.0f);
    // A NaN alone still leaves the buffer silent.
    with_nan[7] = std::nanf("");
    EXPECT_TRUE(is_pure_silence(with_nan));
    with_nan[8] = -0.5f;
    EXPECT_FALSE(is_pure_silence(with_nan));

    struct Case {
        std::size_t samples;
        std::vector<Event> outcome;
    };
    // The same near-silent level at 1600 and 1601 samples: only the longer one trips the silence
    // check, whose error names the device "Mic".
    const Case cases[] = {
        {1600, {kNoSpeech}},  // too short to judge: the detector decides (no speech here)
        {1601,
         {error("Dictation failed: only silence came from \"Mic\" — is that microphone active? Pick another one in "
                "Settings → Permissions.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        Rig rig;
        // Below 0.0001, so the buffer is silent wherever it is long enough to be judged.
        rig.speak(c.samples, 0.00009f);
        rig.run_all({kPttDown, kPttUp});
        std::vector<Event> expected{kRecording, kProcessing};
        expected.insert(expected.end(), c.outcome.begin(), c.outcome.end());
        expected.push_back(kIdle);
        EXPECT_EQ(rig.log.events(), expected);
    }
}

// A microphone that delivers no audio at all (no sound server behind it) is not "no speech": a
// recording held longer than a short tap that brought no samples fails like pure silence.
TEST(ProcessingChain, ARecordingWithoutAnySamplesIsReportedLikeSilence) {
    // Three holds with nothing fed: 2 s of dictation and 501 ms of command both fail as silence,
    // each with its own prefix, while a SHORT_TAP hold gives kNoSpeech.
    const std::string silence =
        "only silence came from \"Mic\" — is that microphone active? Pick another one in Settings → Permissions.";
    struct Case {
        std::chrono::milliseconds held;
        HotkeyEvent down, up;
        std::vector<Event> outcome;
    };
    const Case cases[] = {
        {std::chrono::seconds(2), kPttDown, kPttUp, {error("Dictation failed: " + silence)}},
        {std::chrono::milliseconds(501), kCmdDown, kCmdUp, {error("Command mode failed: " + silence)}},
        {SHORT_TAP, kPttDown, kPttUp, {kNoSpeech}},  // a tap: the stream may not have delivered yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held.count());
        Rig rig;  // nothing is fed: the microphone opens but never delivers a buffer
        rig.delivery->set_selection(std::string("x"));
        rig.start();
        rig.send(c.down);
        // Either recording state: the name differs for dictation and command.
        ASSERT_TRUE(rig.log.wait_for("state"));
        ASSERT_TRUE(rig.recorder.sync());  // the recording has started
        // audio_clock decides how long the recording seems held; no real time passes.
        rig.audio_clock->advance(c.held);
        rig.send(c.up);
        rig.finish();
        const auto events = rig.log.events();
        // Three fixed entries wrap the outcome: the recording state, processing, and idle at the
        // end.
        ASSERT_EQ(events.size(), c.outcome.size() + 3);
        EXPECT_EQ(std::vector<Event>(events.begin() + 2, events.end() - 1), c.outcome);
        EXPECT_EQ(events.back(), kIdle);
    }
}

// A microphone that goes silent while armed: the pre-roll still holds what it heard before, so
// the first hold after must still be reported as the silent microphone, not as "no speech".
TEST(ProcessingChain, TheFirstHoldAfterTheMicrophoneWentSilentIsReportedAsSilence) {
    // The pre-roll holds 8000 samples at 0.3, so the recording is not empty; a long hold with
    // nothing, or only zeros, after the press must still report the silent microphone, while a tap
    // dictates the pre-roll.
    const Event silent = error(
        "Dictation failed: only silence came from \"Mic\" — is that microphone active? Pick another one in "
        "Settings → Permissions.");
    struct Case {
        const char* what;
        std::size_t recorded;  // samples fed after the key went down, all zero
        std::chrono::milliseconds held;
        Event outcome;
    };
    const Case cases[] = {
        {"nothing arrives any more", 0, std::chrono::seconds(2), silent},
        {"only zeros arrive", 16000, std::chrono::seconds(1), silent},
        {"a tap too short to tell: the pre-roll is dictated", 0, SHORT_TAP, transcript("hello world")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.speak(8000, 0.3f);  // heard while armed: the pre-roll
        rig.start();
        rig.send(kPttDown);
        ASSERT_TRUE(rig.log.wait_for("state"));
        ASSERT_TRUE(rig.recorder.sync());
        // 16000 zeros are 1 s at 16 kHz, matching the 1 s hold.
        if (c.recorded > 0) rig.speak(c.recorded, 0.0f);
        rig.audio_clock->advance(c.held);
        rig.send(kPttUp);
        rig.finish();
        EXPECT_EQ(rig.log.events(), (std::vector<Event>{kRecording, kProcessing, c.outcome, kIdle}));
    }
}

// transcribe picks the engine from settings.engine and translate_mode and refuses, without calling
// the engine, when the loaded id doesn't match, a switch is under way or the slot is empty.
// Translation needs whisper even when ParakeetEn is chosen and keeps the setting's language, while
// parakeet is always given "en"; each call gets the hotwords' initial prompt.
TEST(ProcessingChain, EngineSelection) {
    const std::string switching = "the speech engine is still switching — try again in a moment";
    const std::string none = "no ASR model loaded — download one in Settings → Engines & Models";
    const std::string mismatch =
        "the active speech engine doesn't match the current mode — check Settings → Engines & Models, or toggle "
        "translation off";
    struct Case {
        const char* what;
        config::Engine engine;
        bool translate;
        std::optional<std::string> loaded;  // engine id in the slot
        bool switching;
        std::string error;     // empty: transcribed
        std::string language;  // what the engine was given
    };
    const Case cases[] = {
        {"whisper", config::Engine::Whisper, false, "whisper", false, "", "de"},
        {"parakeet gets English", config::Engine::ParakeetEn, false, "parakeet_en", false, "", "en"},
        {"translate runs on whisper with the setting's language", config::Engine::ParakeetEn, true, "whisper", false,
         "", "de"},
        {"parakeet chosen, whisper still loaded", config::Engine::ParakeetEn, false, "whisper", false, mismatch, ""},
        {"whisper chosen, parakeet loaded", config::Engine::Whisper, false, "parakeet_en", false, mismatch, ""},
        {"translate with parakeet loaded", config::Engine::Whisper, true, "parakeet_en", false, mismatch, ""},
        {"switch under way", config::Engine::Whisper, false, "whisper", true, switching, ""},
        {"nothing loaded", config::Engine::Whisper, false, std::nullopt, false, none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config::Settings settings = Rig::default_settings();
        settings.engine = c.engine;
        settings.language = "de";
        settings.hotwords = {{"post gress", "Postgres"}};
        Rig rig(settings);
        rig.shared->translate_mode.store(c.translate);
        // The shared calls record, taken before install_engine, still sees the calls of the engine
        // installed below.
        auto calls = rig.engine_script.calls;
        if (c.loaded) {
            rig.engine_script.id = *c.loaded;
            rig.install_engine(rig.engine_script);
        } else {
            // An empty slot: no model loaded.
            rig.shared->asr_slot->put(nullptr);
        }
        // The request is left pending, so the slot reads as switching, as the case expects.
        if (c.switching) (void)rig.shared->asr_slot->request();
        auto result = transcribe(*rig.shared, std::vector<float>(4000, 0.5f));
        if (!c.error.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().chain(), c.error);
            EXPECT_TRUE(calls->empty());
            continue;
        }
        ASSERT_TRUE(result) << result.error().chain();
        ASSERT_EQ(calls->size(), 1u);
        EXPECT_EQ(calls->front().language, c.language);
        EXPECT_EQ(calls->front().translate, c.translate);
        EXPECT_EQ(calls->front().prompt,
                  hotwords::initial_prompt(std::vector<hotwords::HotwordEntry>{{"post gress", "Postgres"}}));
        EXPECT_EQ(calls->front().samples, 4000u);  // what the detector kept
    }
}

// transcribe yields an optional inside a Result: an empty optional means no speech, from the
// trimmer keeping nothing or the engine returning empty text, and a trimmer failure becomes the
// error with its text unchanged.
TEST(ProcessingChain, NoSpeechAndDetectorFailure) {
    Rig rig;
    rig.trimmer->threshold = 1.0f;
    auto quiet = transcribe(*rig.shared, std::vector<float>(4000, 0.5f));
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->has_value());

    rig.trimmer->threshold = 0.01f;
    rig.engine_script.result = asr::Transcript{"", "en", 0.25};
    rig.install_engine(rig.engine_script);
    auto empty = transcribe(*rig.shared, std::vector<float>(4000, 0.5f));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    rig.trimmer->fail("vad lock poisoned");
    auto failed = transcribe(*rig.shared, std::vector<float>(4000, 0.5f));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "vad lock poisoned");
}

// is_code_editor ignores case but needs a whole match, so an id with an added ".insiders" is
// rejected, as is an empty one.
TEST(ProcessingChain, CodeTarget) {
    EXPECT_TRUE(is_code_editor("com.jetbrains.intellij"));
    EXPECT_TRUE(is_code_editor("COM.MICROSOFT.VSCODE"));
    EXPECT_FALSE(is_code_editor("COM.MICROSOFT.VSCODE.insiders"));
    EXPECT_FALSE(is_code_editor("org.gnome.gedit"));
    EXPECT_FALSE(is_code_editor(""));

    const std::string dictated = "um so hello world";
    const std::string cleaned = llm::rules::cleanup(dictated);
    // The rules must change this sentence, or the table could not tell a clean-up from code mode.
    ASSERT_NE(cleaned, dictated);
    struct Case {
        const char* code_mode;
        std::optional<std::string> app;
        bool code;
    };
    // code_mode matches only lower-case "on" and "auto": "on" gives code text even with no app
    // known, "auto" follows the frontmost app, and upper case or "off" gives the normal clean-up.
    const Case cases[] = {
        {"on", std::nullopt, true},
        {"auto", "com.microsoft.VSCode", true},
        {"auto", "com.microsoft.VSCodeInsiders", true},
        {"auto", "SUBLIME_TEXT.EXE", true},
        {"auto", "Sublime_Text.exe.helper", false},
        {"auto", "org.gnome.gedit", false},
        {"auto", std::nullopt, false},
        {"AUTO", "com.microsoft.VSCode", false},
        {"ON", std::nullopt, false},
        {"off", "com.microsoft.VSCode", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code_mode) + " " + c.app.value_or("(none)"));
        config::Settings settings = Rig::default_settings();
        settings.cleanup = config::CleanupMode::RulesOnly;
        settings.code_mode = c.code_mode;
        settings.snippets = {{"hello", "HELLO"}};
        const std::vector<snippets::SnippetEntry> snippet_list{{"hello", "HELLO"}};
        Rig rig(settings);
        rig.frontmost->script({c.app});
        const std::string out = post_process(*rig.shared, dictated, "en");
        // Snippets are expanded in both modes, on the raw text for code and on the rules' output
        // otherwise.
        const std::string expected = snippets::expand_snippets(c.code ? dictated : cleaned, snippet_list);
        EXPECT_EQ(out, expected);

        // With a language model the code target asks for code text instead of a clean-up.
        auto model = std::make_shared<testing::FakeLlm>(std::string("answer"));
        rig.set_llm(model);
        (*rig.shared->settings.lock())->cleanup = config::CleanupMode::Auto;
        // Scripted again so the second post_process sees the same app as the first.
        rig.frontmost->script({c.app});
        (void)post_process(*rig.shared, dictated, "en");
        ASSERT_EQ(model->systems().size(), 1u);
        const llm::LlmTask task =
            c.code ? llm::LlmTask(llm::LlmTask::Code{}) : llm::LlmTask(llm::LlmTask::Cleanup{"en"});
        EXPECT_EQ(model->systems().front(), llm::system_prompt(task));
    }
}

// Spaces and a tab count as no speech: nothing is delivered, no stats are written and an INFO line
// says why.
TEST(ProcessingChain, WhitespaceOnlyTextIsNotDelivered) {
    testing::LogCapture logs;
    Rig rig;
    rig.engine_script.result = asr::Transcript{" \t ", "en", 0.5};
    rig.install_engine(rig.engine_script);
    rig.speak();
    rig.run_all({kPttDown, kPttUp});
    EXPECT_EQ(rig.log.events(), (std::vector<Event>{kRecording, kProcessing, kNoSpeech, kIdle}));
    EXPECT_TRUE(rig.delivery->injected().empty());
    EXPECT_FALSE(std::filesystem::exists(stats_file()));
    EXPECT_TRUE(logs.has("INFO", "corvane_lib::pipeline", "dictation discarded: no speech"));
}

// Non-blank text is delivered and reported with its leading space and trailing newline intact.
TEST(ProcessingChain, SurroundingWhiteSpaceIsDeliveredAndReportedAsIs) {
    Rig rig;
    rig.engine_script.result = asr::Transcript{" hello world\n", "en", 0.5};
    rig.install_engine(rig.engine_script);
    rig.speak();
    rig.run_all({kPttDown, kPttUp});
    EXPECT_EQ(rig.delivery->injected(), std::vector<std::string>{" hello world\n"});
    EXPECT_EQ(rig.log.events(), (std::vector<Event>{kRecording, kProcessing, transcript(" hello world\n"), kIdle}));
}

// A failed delivery leaves stats empty in memory and on disk; a delivered dictation records its
// words, the engine id that ran, the language and the audio length the engine reported, and saves
// the same events to stats.json.
TEST(ProcessingChain, StatisticsAreWrittenAfterDeliveryOnly) {
    testing::LogCapture logs;
    {
        Rig rig;
        rig.delivery->fail_injection("no keyboard");
        rig.speak();
        rig.run_all({kPttDown, kPttUp});
        EXPECT_EQ(rig.log.events(),
                  (std::vector<Event>{kRecording, kProcessing, error("Dictation failed: no keyboard"), kIdle}));
        EXPECT_TRUE((*rig.shared->stats.lock())->events.empty());
        EXPECT_FALSE(std::filesystem::exists(stats_file()));
        EXPECT_TRUE(logs.has("WARN", "corvane_lib::pipeline", "dictation failed: no keyboard"));
    }
    config::Settings settings = Rig::default_settings();
    settings.engine = config::Engine::ParakeetEn;
    Rig rig(settings);
    rig.engine_script.id = "parakeet_en";
    rig.engine_script.result = asr::Transcript{"three small words", "en", 2.5};
    // The engine's work sleeps 380420 µs on the rig's clock, which the timing log shows as asr
    // 380.42ms.
    rig.engine_script.work = [clock = rig.clock] { clock->sleep_for(std::chrono::microseconds(380'420)); };
    rig.install_engine(rig.engine_script);
    rig.speak();
    rig.run_all({kPttDown, kPttUp});
    EXPECT_EQ(rig.delivery->injected(), std::vector<std::string>{"three small words"});
    const auto events = (*rig.shared->stats.lock())->events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].words, 3u);
    EXPECT_EQ(events[0].engine, "parakeet_en");
    EXPECT_EQ(events[0].language, "en");
    // duration_secs is the 2.5 carried by the transcript, the same 2.5s shown in the log line.
    EXPECT_DOUBLE_EQ(events[0].duration_secs, 2.5);
    EXPECT_EQ(stats::Stats::load(stats_file()).events, events);
    EXPECT_TRUE(logs.has("INFO", "corvane_lib::pipeline", "dictation inserted (3 words)"));
    EXPECT_TRUE(logs.has("INFO", "corvane_lib::pipeline",
                         "dictation (en): 2.5s audio → asr 380.42ms → cleanup 0.00ns (3 → 3 words)"));
}

// Translate mode runs whisper even with ParakeetEn chosen; stats record whisper and the spoken
// language the transcript carries, "de".
TEST(ProcessingChain, TranslatedDictationsCountTheSpokenLanguageOnWhisper) {
    config::Settings settings = Rig::default_settings();
    settings.engine = config::Engine::ParakeetEn;
    Rig rig(settings);
    rig.shared->translate_mode.store(true);
    rig.engine_script.result = asr::Transcript{"good morning", "de", 1.0};
    rig.install_engine(rig.engine_script);
    rig.speak();
    rig.run_all({kPttDown, kPttUp});
    const auto events = (*rig.shared->stats.lock())->events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].engine, "whisper");
    EXPECT_EQ(events[0].language, "de");
}

// The engine's work flips the engine setting and translate mode while it runs; stats must still
// name the engine that produced the transcript.
TEST(ProcessingChain, StatisticsNameTheEngineThatRanWhateverChangesMeanwhile) {
    struct Case {
        const char* what;
        config::Engine engine;
        bool translate;
        const char* engine_id;
        const char* label;
    };
    const Case cases[] = {
        {"parakeet, then switched to whisper", config::Engine::ParakeetEn, false, "parakeet_en", "parakeet_en"},
        {"whisper translating, then translate off", config::Engine::ParakeetEn, true, "whisper", "whisper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config::Settings settings = Rig::default_settings();
        settings.engine = c.engine;
        Rig rig(settings);
        rig.shared->translate_mode.store(c.translate);
        rig.engine_script.id = c.engine_id;
        // The user changes engine and translate mode while the engine is still transcribing.
        rig.engine_script.work = [shared = std::weak_ptr<Shared>(rig.shared), c] {
            auto state = shared.lock();
            (*state->settings.lock())->engine =
                c.engine == config::Engine::ParakeetEn ? config::Engine::Whisper : config::Engine::ParakeetEn;
            state->translate_mode.store(!c.translate);
        };
        rig.install_engine(rig.engine_script);
        rig.speak();
        rig.run_all({kPttDown, kPttUp});
        const auto events = (*rig.shared->stats.lock())->events;
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].engine, c.label);
    }
}

TEST(ProcessingChain, StopFailuresAreReported) {
    testing::LogCapture logs;
    Rig rig;
    // Disarmed and synced, so the microphone is closed before finish_dictation tries to stop a
    // recording.
    rig.recorder.disarm();
    ASSERT_TRUE(rig.recorder.sync());
    // Called directly, with no recording state logged first, so the log starts at kProcessing.
    finish_dictation(*rig.shared, rig.recorder, rig.log.sink());
    EXPECT_EQ(rig.log.events(),
              (std::vector<Event>{
                  kProcessing, error("Dictation failed: the microphone is closed while dictation is paused"), kIdle}));
    EXPECT_TRUE(logs.has("WARN", "corvane_lib::pipeline",
                         "dictation failed: the microphone is closed while dictation is paused"));
}

// wait_modifiers_clear sleeps once per poll that finds a modifier held: nullopt (no tracker) or
// false returns at once, three held polls give three sleeps, and a modifier held throughout stops
// after 100 sleeps and logs the warning; 100 polls of 15 ms make the 1.5 s.
TEST(WaitModifiersClear, PollsEvery15msForAtMostOneAndAHalfSeconds) {
    struct Case {
        const char* what;
        std::function<std::optional<bool>()> probe;
        std::int64_t sleeps;
        bool warned;
    };
    auto released_after = [](int polls) {
        // The counter is shared among copies of the probe; each call answers held until polls
        // calls have been made, so released_after(3) gives true three times, then false.
        auto count = std::make_shared<int>(0);
        return [count, polls]() -> std::optional<bool> { return (*count)++ < polls; };
    };
    const Case cases[] = {
        {"no tracker", [] { return std::optional<bool>(); }, 0, false},
        {"nothing held", [] { return std::optional<bool>(false); }, 0, false},
        {"released after three polls", released_after(3), 3, false},
        {"held throughout", [] { return std::optional<bool>(true); }, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture logs;
        Rig rig;
        // A second Shared with this probe and the rig's other services; the rig's clock is among
        // them, so its sleep count shows this call's sleeps.
        Services services = rig.shared->services;
        services.any_modifier_down = c.probe;
        Shared shared(config::AppConfig{}, Rig::default_settings(), stats::Stats{}, services);
        // Counted from here, so sleeps from building the rig don't count.
        const auto before = rig.clock->sleeps();
        wait_modifiers_clear(shared);
        EXPECT_EQ(rig.clock->sleeps() - before, c.sleeps);
        EXPECT_EQ(logs.has("WARN", "corvane_lib::pipeline", "modifiers still held after 1.5s; injecting anyway"),
                  c.warned);
    }
}

}  // namespace
}  // namespace corvane::pipeline
