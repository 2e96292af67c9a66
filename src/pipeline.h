#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/asr.h"
#include "audio.h"
#include "config.h"
#include "engine_slots.h"
#include "hotkey.h"
#include "inject.h"
#include "llm/llm.h"
#include "pipeline_event.h"
#include "platform/desktop.h"
#include "stats.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/result.h"

// The dictation state machine on the thread "pipeline" and the processing chain that turns a
// finished recording into text in the frontmost application.
namespace corvane::pipeline {

// Receives the pipeline's reports, on the pipeline's threads. Implemented by the application.
using EventSink = std::function<void(const Event& event)>;

// The application identifiers that code mode "auto" treats as code editors.
// The last four are the window classes of the same editors on Linux.
inline constexpr std::array<std::string_view, 13> CODE_EDITOR_APPS{"com.microsoft.VSCode",
                                                                   "com.todesktop.230313mzl4w4u92",
                                                                   "com.jetbrains",
                                                                   "com.apple.dt.Xcode",
                                                                   "com.sublimetext",
                                                                   "Code.exe",
                                                                   "cursor.exe",
                                                                   "idea64.exe",
                                                                   "sublime_text.exe",
                                                                   "Code",
                                                                   "Cursor",
                                                                   "jetbrains-",
                                                                   "sublime_text"};

// True when `app_id` begins with an entry of CODE_EDITOR_APPS or equals one ignoring ASCII case.
bool is_code_editor(std::string_view app_id);

// --- What the pipeline needs of voice-activity detection (delivery and the frontmost
// application come from `inject` and `platform::Desktop`). The shell supplies the real ones;
// tests supply fakes.

// Trims a capture to its speech; none when it holds no speech. Fails only when the detector
// cannot be used ("vad lock poisoned").
class SpeechTrimmer {
public:
    virtual ~SpeechTrimmer() = default;
    virtual util::Result<std::optional<std::vector<float>>> trim(std::span<const float> samples) = 0;
};

// The streaming end-of-speech detector of one toggle recording.
class EndOfSpeechDetector {
public:
    virtual ~EndOfSpeechDetector() = default;
    // Appends audio; true once speech was heard and has ended.
    virtual util::Result<bool> push(std::span<const float> samples) = 0;
};

// How long a clean-up waits for the language model.
inline constexpr std::chrono::seconds CLEANUP_LIMIT{6};

struct Services {
    std::shared_ptr<inject::TextDelivery> delivery;
    std::shared_ptr<platform::Desktop> frontmost;  // none: no application is ever known
    // The process-wide Silero detector unless replaced.
    std::shared_ptr<SpeechTrimmer> trimmer;
    std::function<util::Result<std::unique_ptr<EndOfSpeechDetector>>()> make_end_of_speech;
    // Whether a modifier key is held; none when the key tracker is not there (yet) or unusable.
    std::function<std::optional<bool>()> any_modifier_down;
    // Waits and time measurements; the system clock unless replaced.
    std::shared_ptr<util::Clock> clock;
    // Starts a worker thread (an end-of-speech watcher); `util::spawn` when empty. Fails when
    // the OS cannot start one.
    std::function<util::Result<void>(std::function<void()>)> start_thread;
    // Where stats.json and the models are; the user's data directory unless replaced.
    config::DataDirProvider data_dir = config::data_dir;
    // Tells the user something outside any window (a desktop notification); never waits. None:
    // nothing is told.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // How long a clean-up waits for the language model before the rules take over.
    std::chrono::nanoseconds cleanup_limit = CLEANUP_LIMIT;
};

// The state that the pipeline shares with the engine loaders, the commands, the tray and
// start-up. No code holds two of its locks at once.
struct Shared {
    Shared(config::AppConfig config, config::Settings settings, stats::Stats stats, Services services);

    const config::AppConfig config;
    util::Guarded<config::Settings> settings;
    // The speech engine with its reload generations; locked for a whole transcription.
    const std::shared_ptr<AsrSlot> asr_slot;
    // The language model with its reload generations; locked only to copy or swap the pointer.
    LlmSlot llm_slot;
    util::Guarded<stats::Stats> stats;
    util::Guarded<PipelineState> state;
    // The running toggle recording's session number, 0 when none runs. Each toggle recording
    // gets a new number, so a watcher can only ever end its own session.
    std::atomic<std::uint64_t> toggle_session{0};
    std::atomic<bool> translate_mode{false};  // never saved
    // Set once the user was told that the clean-up model is too slow here: told once a session.
    std::atomic<bool> told_slow_cleanup{false};

    const Services services;
};

// Stores the new state and reports it ("state" with the name in quotation marks).
void set_state(Shared& shared, PipelineState state, const EventSink& sink);

// The pipeline thread's body: handles each hotkey event to its end, returns when every sender
// of the channel is gone.
void run(std::shared_ptr<Shared> shared, audio::Recorder recorder, util::Receiver<hotkey::HotkeyEvent> receiver,
         EventSink sink);

// Ends a push-to-talk or toggle recording: stop, checks, recognition, post-processing,
// delivery, statistics. Always ends in the state idle.
void finish_dictation(Shared& shared, const audio::Recorder& recorder, const EventSink& sink);

// Trims and transcribes 16 kHz mono samples: an error, none (no speech) or the transcript.
util::Result<std::optional<asr::Transcript>> transcribe(Shared& shared, std::span<const float> samples);

// Hotwords, clean-up (or code text) and snippets. Never fails.
std::string post_process(Shared& shared, const std::string& text, const std::string& language);

// Returns once no modifier key is held, or after 1.5 s.
void wait_modifiers_clear(Shared& shared);

// The frontmost application's identifier, or none.
std::optional<std::string> frontmost_app_id(Shared& shared);

// What the user is told, once a session, when the clean-up model did not answer within
// `limit`: that the rules were used, and how to stop waiting.
inline constexpr std::string_view SLOW_CLEANUP_TITLE = "AI clean-up is too slow on this computer";
std::string slow_cleanup_text(std::chrono::nanoseconds limit);

// Texts and limits of the chain.
inline constexpr float SILENCE_THRESHOLD = 0.0001f;
inline constexpr std::size_t SILENCE_MIN_SAMPLES = 1600;
inline constexpr std::chrono::seconds COMMAND_LIMIT{20};
inline constexpr std::chrono::milliseconds MODIFIER_WAIT{1500};
inline constexpr std::chrono::milliseconds MODIFIER_POLL{15};
inline constexpr std::chrono::milliseconds WATCHER_PERIOD{100};
// A recording longer than this that brought no samples at all means a microphone that delivers
// nothing; a shorter tap may end before a just-opened stream delivered its first buffer.
inline constexpr std::chrono::milliseconds SHORT_TAP{500};

// The silence check: more than 1600 samples whose largest absolute value (NaN ignored) is
// below 0.0001.
bool is_pure_silence(std::span<const float> samples);

// True when the microphone gave nothing a user could have said anything into: pure silence, or
// no samples at all from a recording that lasted longer than a short tap; judged on the whole
// capture and on the part after the pre-roll alone (a microphone that went silent since the
// pre-roll was heard).
bool heard_only_silence(const audio::Capture& capture);

}  // namespace corvane::pipeline
