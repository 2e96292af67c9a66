/*
 * Runs dictation from hotkey events. A StateMachine on the pipeline thread starts the recorder
 * and, when a recording ends, stops it, trims and transcribes the audio, post-processes the text
 * (hotwords, clean-up by LLM or rules, then snippets) and injects it. In command mode it instead
 * rewrites the current selection from a spoken instruction. Shared holds the locked settings,
 * stats and state, the engine and LLM slots, and the toggle session counter. Every state change
 * goes through set_state, which also notifies the sink. Each end path passes through Processing
 * back to Idle, and IdleOnUnwind restores Idle if an exception escapes. A toggle recording also
 * starts an end-of-speech watcher thread, and toggle_session decides whether the watcher or a
 * second press finishes it.
 */
#include "pipeline.h"

#include <cmath>
#include <exception>
#include <utility>
#include <variant>

#include "hotwords.h"
#include "llm/rules.h"
#include "snippets.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

namespace corvane::pipeline {

namespace {

constexpr const char* kTarget = "corvane_lib::pipeline";

using util::lock_or_die;

// The settings lock is held only for this expression.
bool is_paused(Shared& shared) { return lock_or_die(shared.settings, "settings")->paused; }

PipelineState current_state(Shared& shared) { return *lock_or_die(shared.state, "state"); }

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

std::vector<hotwords::HotwordEntry> hotword_entries(const std::vector<config::HotwordEntry>& entries) {
    std::vector<hotwords::HotwordEntry> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(hotwords::HotwordEntry{e.from, e.to});
    return out;
}

std::vector<snippets::SnippetEntry> snippet_entries(const std::vector<config::SnippetEntry>& entries) {
    std::vector<snippets::SnippetEntry> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(snippets::SnippetEntry{e.trigger, e.text});
    return out;
}

// How a dictation or a command ended, short of the final return to idle.
struct Delivered {};
// Delivered adds no event of its own. NothingHeard leads to an info event and an Error to an error
// event, each sent by the caller before it returns to Idle.
struct NothingHeard {};
using Outcome = std::variant<Delivered, NothingHeard, util::Error>;

// Returns the state to idle when a programming error unwinds through a dictation, so a watcher
// that dies does not leave the pipeline ignoring every hotkey.
class IdleOnUnwind {
public:
    IdleOnUnwind(Shared& shared, const EventSink& sink) : shared_(shared), sink_(sink) {}
    ~IdleOnUnwind() {
        // exceptions_ is taken at construction. Only a count that differs now, meaning unwinding
        // is in progress, resets the state, so a normal return leaves the state the caller set.
        if (std::uncaught_exceptions() == exceptions_) return;
        // The reset is wrapped because an exception escaping a destructor during unwinding would
        // terminate the process.
        try {
            set_state(shared_, PipelineState::Idle, sink_);
        } catch (...) {  // the state lock itself is gone: nothing more to do
        }
    }
    IdleOnUnwind(const IdleOnUnwind&) = delete;
    IdleOnUnwind& operator=(const IdleOnUnwind&) = delete;

private:
    Shared& shared_;
    const EventSink& sink_;
    int exceptions_ = std::uncaught_exceptions();
};

util::Error silence_error(const std::string& device) {
    return util::Error("only silence came from \"" + device +
                       "\" — is that microphone active? Pick another one in Settings → Permissions.");
}

// A stop that fails while dictation is paused is the pause's doing (it disarms the
// microphone), not a failure the user needs to hear about.
std::variant<audio::Capture, NothingHeard, util::Error> stop_recording(Shared& shared,
                                                                       const audio::Recorder& recorder) {
    // Pause is checked after the stop succeeds as well as after it fails, so a pause that arrives
    // during the recording discards it silently either way.
    auto capture = recorder.stop();
    if (!capture) {
        if (is_paused(shared)) return NothingHeard{};
        return capture.error();
    }
    if (is_paused(shared)) return NothingHeard{};
    // Pure silence is reported as an error rather than "no speech", so the user is told to check
    // the device.
    if (heard_only_silence(*capture)) return silence_error(capture->device);
    return std::move(capture).value();
}

// The rules were used because the model is too slow here: said once a session, not at every
// dictation (each of which waits the whole limit first).
void tell_slow_cleanup_once(Shared& shared) {
    // exchange returns the previous flag, so only the first caller of the session gets past this
    // line, even when calls race.
    if (shared.told_slow_cleanup.exchange(true)) return;
    log::info(kTarget, "the clean-up model is too slow on this computer; the user was told once");
    // Without a notify service, the once-only message goes only to the log.
    if (shared.services.notify)
        shared.services.notify(std::string(SLOW_CLEANUP_TITLE), slow_cleanup_text(shared.services.cleanup_limit));
}

inject::TextDelivery& delivery(Shared& shared) {
    // A missing delivery service throws. Inside finish_dictation or command_mode, IdleOnUnwind
    // then returns the state to Idle.
    if (!shared.services.delivery) throw util::ProgrammingError("pipeline has no text delivery");
    return *shared.services.delivery;
}

// A transcript with the decisions made for it: the engine that ran (also the statistics' label)
// and whether it translated. Decided once, so later changes of the settings cannot relabel it.
struct Heard {
    asr::Transcript transcript;
    // Always points at one of the two string literals below, so it never dangles.
    std::string_view engine;  // "parakeet_en" or "whisper"
    bool translated = false;
};

// Trims and transcribes: an error, none (no speech) or what was heard.
util::Result<std::optional<Heard>> transcribe_once(Shared& shared, std::span<const float> samples) {
    // The trimmer returns an error, none (no speech found) or the speech samples. Only the last
    // case reaches the engine.
    auto trimmed = shared.services.trimmer->trim(samples);
    if (!trimmed) return trimmed.error();
    if (!trimmed->has_value()) return std::optional<Heard>{};
    const std::vector<float> speech = std::move(**trimmed);

    config::Engine engine;
    std::string language;
    std::string prompt;
    {
        auto settings = lock_or_die(shared.settings, "settings");
        engine = settings->engine;
        language = settings->language;
        prompt = hotwords::initial_prompt(hotword_entries(settings->hotwords));
    }
    const bool translate = shared.translate_mode.load(std::memory_order_acquire);
    // Translation always needs the whisper engine. Example: engine ParakeetEn with translate on
    // expects "whisper" and keeps the configured language. With translate off, it expects
    // "parakeet_en" with language "en".
    const bool parakeet_mode = engine == config::Engine::ParakeetEn && !translate;
    if (parakeet_mode) language = "en";
    const std::string_view expected_id = parakeet_mode ? "parakeet_en" : "whisper";

    // The lease is held until return, so the engine cannot be swapped during transcribe. A failed
    // lease returns its error through TRY.
    const AsrSlot::Lease lease = TRY(shared.asr_slot->lease());  // held through the engine call
    asr::AsrEngine& loaded = lease.engine();
    // A loaded engine that does not match the mode fails the dictation rather than running the
    // wrong model.
    if (loaded.id() != expected_id) {
        return util::Error(
            "the active speech engine doesn't match the current mode — check Settings → Engines & Models, or toggle "
            "translation off");
    }
    auto transcript = loaded.transcribe(speech, language, prompt, translate);
    if (!transcript) return transcript.error();
    // Empty text counts as no speech. Whitespace-only text passes here and is caught as blank
    // after post-processing.
    if (transcript->text.empty()) return std::optional<Heard>{};
    return std::optional<Heard>(Heard{std::move(transcript).value(), expected_id, translate});
}

Outcome dictate(Shared& shared, const audio::Recorder& recorder, const EventSink& sink) {
    auto stopped = stop_recording(shared, recorder);
    if (auto* nothing = std::get_if<NothingHeard>(&stopped)) return *nothing;
    if (auto* error = std::get_if<util::Error>(&stopped)) return *error;
    const audio::Capture capture = std::get<audio::Capture>(std::move(stopped));

    util::Clock& clock = *shared.services.clock;
    // asr_time covers trimming, leasing and transcription.
    const auto asr_start = clock.now();
    auto transcribed = transcribe_once(shared, capture.samples);
    if (!transcribed) return transcribed.error();
    if (!transcribed->has_value()) return NothingHeard{};
    const Heard heard = std::move(**transcribed);
    const asr::Transcript& transcript = heard.transcript;
    const auto cleanup_start = clock.now();
    const auto asr_time = cleanup_start - asr_start;

    // Translated output is English, so clean-up runs as English rather than in the detected source
    // language.
    const std::string language = heard.translated ? "en" : transcript.language;
    const std::string final_text = post_process(shared, transcript.text, language);
    const auto cleanup_time = clock.now() - cleanup_start;

    // Guarded so the word counts and duration formatting are skipped when info logging is off.
    if (log::enabled(log::Level::Info, kTarget)) {
        log::info(kTarget, "dictation ({}): {}s audio → asr {} → cleanup {} ({} → {} words)", transcript.language,
                  util::fixed1(transcript.duration_secs), util::format_duration(asr_time),
                  util::format_duration(cleanup_time), stats::word_count(transcript.text),
                  stats::word_count(final_text));
    }
    // Blank text after processing is neither injected nor counted in the statistics.
    if (is_blank(final_text)) return NothingHeard{};

    // Keys still held from the hotkey are given time to be released before the text is injected.
    wait_modifiers_clear(shared);
    auto delivered = delivery(shared).inject_text(final_text, false);
    if (!delivered) return delivered.error();

    // The label comes from the transcription's decision, not from the current settings.
    const std::string engine_label(heard.engine);
    const std::size_t words = stats::word_count(final_text);
    {
        // Stats are recorded and saved only after a successful delivery. A failed save keeps the
        // counts in memory.
        auto stats = lock_or_die(shared.stats, "stats");
        stats->record(words, transcript.language, engine_label, transcript.duration_secs);
        util::ignore(stats->save(shared.services.data_dir() / "stats.json"),
                     "the counts stay in memory and the next dictation saves them again");
    }
    if (*delivered == inject::Delivery::Inserted) {
        log::info(kTarget, "dictation inserted ({} words)", words);
    } else {
        log::info(kTarget, "dictation pasted ({} words); the focused application has not read it yet", words);
    }
    // The transcript event is sent only once the text has been delivered.
    sink(Event::transcript(final_text));
    return Delivered{};
}

// A rewrite that ran out of tokens is incomplete: inserting it would lose the end of the text.
util::Error rewrite_cut_off(const std::string& selection) {
    return util::Error(fmt::format(
        "the AI's rewrite was cut off at the {}-token limit for a selection this long; nothing was changed — try a "
        "shorter instruction or select less text",
        llm::max_tokens_for(selection)));
}

Outcome rewrite_selection(Shared& shared, const audio::Recorder& recorder, const EventSink& sink) {
    auto stopped = stop_recording(shared, recorder);
    if (auto* nothing = std::get_if<NothingHeard>(&stopped)) return *nothing;
    if (auto* error = std::get_if<util::Error>(&stopped)) return *error;
    const audio::Capture capture = std::get<audio::Capture>(std::move(stopped));

    // As with dictation, held modifiers are waited out before the selection is read.
    wait_modifiers_clear(shared);
    // The focused application is recorded before the slow transcription and rewrite, and compared
    // again just before injecting.
    const std::optional<std::string> app_before = frontmost_app_id(shared);
    auto selection = delivery(shared).read_selection();
    if (!selection) return selection.error();
    // An empty selection fails before transcription, so no engine time is spent.
    if (is_blank(*selection)) {
        return util::Error("select some text first, then hold the command key and speak.");
    }

    auto transcribed = transcribe(shared, capture.samples);
    if (!transcribed) return transcribed.error();
    if (!transcribed->has_value()) return NothingHeard{};

    std::shared_ptr<llm::LlmBackend> backend = shared.llm_slot.current();
    // The rewrite is bounded by COMMAND_LIMIT, separate from the dictation clean-up limit.
    const llm::Processed rewrite = llm::process_with_fallback(
        std::move(backend), llm::LlmTask::Instruction{(*transcribed)->text}, *selection, COMMAND_LIMIT);
    // A cut-off rewrite is rejected before anything else is checked, so a truncated text is never
    // inserted.
    if (rewrite.fallback == llm::Fallback::CutOff) return rewrite_cut_off(*selection);
    // A Raw source means no backend produced the rewrite, which command mode treats as a failure.
    if (rewrite.source == llm::CleanupSource::Raw) {
        return util::Error("no AI backend available for command mode (see AI & Cleanup settings)");
    }
    if (is_blank(rewrite.text)) return util::Error("the AI returned an empty rewrite; nothing was changed");
    // If focus moved to another application, the rewrite is dropped rather than typed there.
    if (frontmost_app_id(shared) != app_before) {
        return util::Error("focus changed while rewriting; nothing was inserted");
    }
    TRY(delivery(shared).inject_text(rewrite.text, false));
    sink(Event::transcript(rewrite.text));
    return Delivered{};
}

void command_mode(Shared& shared, const audio::Recorder& recorder, const EventSink& sink) {
    // The guard returns the state to Idle if rewrite_selection throws.
    IdleOnUnwind idle_on_unwind(shared, sink);
    const Outcome outcome = rewrite_selection(shared, recorder, sink);
    if (const auto* error = std::get_if<util::Error>(&outcome)) {
        log::warn(kTarget, "command mode failed: {}", error->chain());
        sink(Event::error("Command mode failed: " + error->chain()));
    } else if (std::holds_alternative<NothingHeard>(outcome)) {
        sink(Event::info("No instruction heard."));
    }
    // Every outcome ends in Idle, including errors and nothing heard.
    set_state(shared, PipelineState::Idle, sink);
}

void eos_watcher(std::shared_ptr<Shared> shared, audio::Recorder recorder, std::uint64_t session, EventSink sink) {
    // The detector is built on the watcher thread. If it fails, the dictation keeps recording
    // until toggle is pressed again.
    auto detector = shared->services.make_end_of_speech();
    if (!detector) {
        log::error(kTarget, "VAD init failed: {}", detector.error().chain());
        return;
    }
    util::Clock& clock = *shared->services.clock;
    for (;;) {
        // Sleeping comes first, then the session check. A toggle press that zeroed the session, or
        // a newer session, ends the watcher within one period.
        clock.sleep_for(WATCHER_PERIOD);
        if (shared->toggle_session.load(std::memory_order_acquire) != session) return;
        // Only samples captured since the last take go to the detector.
        const std::vector<float> samples = recorder.take_live_feed();
        auto ended = (*detector)->push(samples);
        if (!ended) {
            log::error(kTarget, "end-of-speech detection failed: {}", ended.error().chain());
            return;
        }
        if (!*ended) continue;
        std::uint64_t expected = session;
        // Either the watcher or a second toggle press finishes the dictation, never both. Example:
        // in session 3 the user presses toggle, exchange(0) returns 3 and the handler finishes.
        // This compare then finds 0 instead of 3, fails, and the watcher just returns.
        if (shared->toggle_session.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
            finish_dictation(*shared, recorder, sink);
        }
        return;
    }
}

// Fails when no thread can be started: a lack of resources, not a broken invariant.
util::Result<void> spawn_eos_watcher(const std::shared_ptr<Shared>& shared, const audio::Recorder& recorder,
                                     std::uint64_t session, const EventSink& sink) {
    // The body captures its own copies of the pointer, recorder, session and sink, so the thread
    // does not depend on the caller's objects.
    std::function<void()> body = [shared, recorder, session, sink] { eos_watcher(shared, recorder, session, sink); };
    // A start_thread supplied in Services takes precedence over util::spawn.
    if (shared->services.start_thread) return shared->services.start_thread(std::move(body));
    return util::spawn("", std::move(body));
}

// Ends a dictation that could not go on as "Dictation failed", back in idle.
void fail_dictation(Shared& shared, const audio::Recorder& recorder, const EventSink& sink, const util::Error& error) {
    IdleOnUnwind idle_on_unwind(shared, sink);
    // Passing through Processing gives listeners the same Processing→Idle sequence as a normal
    // finish.
    set_state(shared, PipelineState::Processing, sink);
    util::ignore(recorder.stop(), "the recording is dropped either way");
    log::warn(kTarget, "dictation failed: {}", error.chain());
    sink(Event::error("Dictation failed: " + error.chain()));
    set_state(shared, PipelineState::Idle, sink);
}

// What started the recording that is running, so that each end event ends only its own kind.
enum class StartedBy { Nothing, PushToTalk, Toggle, Command };

class StateMachine {
public:
    StateMachine(std::shared_ptr<Shared> shared, audio::Recorder recorder, EventSink sink)
        : shared_(std::move(shared)), recorder_(std::move(recorder)), sink_(std::move(sink)) {}

    void handle(hotkey::HotkeyEvent event) {
        // Pause is read once per event and gates only the starts. A release or a second toggle
        // press still ends a recording begun before the pause.
        const bool paused = is_paused(*shared_);
        switch (event) {
            case hotkey::HotkeyEvent::PttPressed:
                // A press outside Idle, for example during Processing, is ignored rather than
                // queued.
                if (!paused && current_state(*shared_) == PipelineState::Idle) {
                    start(StartedBy::PushToTalk, PipelineState::Recording);
                }
                break;
            case hotkey::HotkeyEvent::PttReleased:
                // Ends only a push-to-talk recording, and only when no toggle session is active,
                // so releasing the push-to-talk key cannot end a toggle dictation.
                if (current_state(*shared_) == PipelineState::Recording && started_by_ == StartedBy::PushToTalk &&
                    shared_->toggle_session.load(std::memory_order_acquire) == 0) {
                    finish_dictation(*shared_, recorder_, sink_);
                }
                break;
            case hotkey::HotkeyEvent::TogglePressed:
                // A nonzero session means a toggle recording is running. Exchanging it to 0 both
                // claims the finish and tells the watcher to stop.
                if (shared_->toggle_session.exchange(0, std::memory_order_acq_rel) != 0) {
                    finish_dictation(*shared_, recorder_, sink_);
                } else if (!paused && current_state(*shared_) == PipelineState::Idle) {
                    // Sessions count from 1 because 0 means no toggle session.
                    const std::uint64_t session = ++last_session_;
                    // The session is published before the watcher starts, so the watcher's first
                    // check sees its own number.
                    shared_->toggle_session.store(session, std::memory_order_release);
                    start(StartedBy::Toggle, PipelineState::Recording);
                    // If no watcher thread can start, the session is reclaimed by compare. Only
                    // the holder that swaps it to 0 fails the dictation, so it is not ended twice.
                    if (auto watching = spawn_eos_watcher(shared_, recorder_, session, sink_); !watching) {
                        std::uint64_t expected = session;
                        if (shared_->toggle_session.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
                            fail_dictation(*shared_, recorder_, sink_, watching.error());
                        }
                    }
                }
                break;
            case hotkey::HotkeyEvent::CommandPressed:
                if (!paused && current_state(*shared_) == PipelineState::Idle) {
                    start(StartedBy::Command, PipelineState::RecordingCommand);
                }
                break;
            case hotkey::HotkeyEvent::CommandReleased:
                if (current_state(*shared_) == PipelineState::RecordingCommand) {
                    // Command processing runs on this thread, so hotkey events wait in the
                    // receiver until it returns to Idle.
                    set_state(*shared_, PipelineState::Processing, sink_);
                    command_mode(*shared_, recorder_, sink_);
                }
                break;
        }
    }

private:
    void start(StartedBy by, PipelineState state) {
        {
            // The input device is read and the recorder started while holding the settings lock.
            auto settings = lock_or_die(shared_->settings, "settings");
            recorder_.start(settings->input_device);
        }
        // started_by_ is set before the state is published, so a release handled later sees the
        // right kind.
        started_by_ = by;
        set_state(*shared_, state, sink_);
    }

    std::shared_ptr<Shared> shared_;
    audio::Recorder recorder_;
    EventSink sink_;
    StartedBy started_by_ = StartedBy::Nothing;
    std::uint64_t last_session_ = 0;
};

}  // namespace

bool is_code_editor(std::string_view app_id) {
    // Example with an entry "abc": "abc.x" matches by case-sensitive prefix, "ABC" matches by
    // case-insensitive equality, and "ABC.x" matches neither way.
    for (std::string_view entry : CODE_EDITOR_APPS) {
        if (app_id.starts_with(entry) || util::equals_ignoring_ascii_case(app_id, entry)) return true;
    }
    return false;
}

bool is_pure_silence(std::span<const float> samples) {
    // Buffers of at most SILENCE_MIN_SAMPLES never count as silence.
    if (samples.size() <= SILENCE_MIN_SAMPLES) return false;
    float peak = 0.0f;
    for (float s : samples) {
        // NaN samples are skipped so they cannot set or mask the peak.
        if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    }
    return peak < SILENCE_THRESHOLD;
}

bool heard_only_silence(const audio::Capture& capture) {
    if (is_pure_silence(capture.samples)) return true;
    // The pre-roll was heard before the key went down: a microphone that has gone silent since
    // still holds its last sound there, so what came after is judged on its own.
    const std::span<const float> recorded =
        std::span<const float>(capture.samples).subspan(std::min(capture.preroll, capture.samples.size()));
    // With nothing after the pre-roll, only a hold longer than SHORT_TAP counts as silence. A
    // shorter tap goes on to transcription.
    if (recorded.empty()) return capture.recorded_for > SHORT_TAP;
    return is_pure_silence(recorded);
}

// The pipeline starts in Idle with an empty engine slot.
Shared::Shared(config::AppConfig app_config, config::Settings initial_settings, stats::Stats initial_stats,
               Services service_set)
    : config(std::move(app_config)),
      settings(std::move(initial_settings)),
      asr_slot(std::make_shared<AsrSlot>()),
      stats(std::move(initial_stats)),
      state(PipelineState::Idle),
      services(std::move(service_set)) {}

void set_state(Shared& shared, PipelineState state, const EventSink& sink) {
    *lock_or_die(shared.state, "state") = state;
    sink(Event::state_changed(state));
}

void run(std::shared_ptr<Shared> shared, audio::Recorder recorder, util::Receiver<hotkey::HotkeyEvent> receiver,
         EventSink sink) {
    StateMachine machine(std::move(shared), std::move(recorder), std::move(sink));
    while (auto event = receiver.recv()) machine.handle(*event);
}

void finish_dictation(Shared& shared, const audio::Recorder& recorder, const EventSink& sink) {
    // Runs both on the pipeline thread and on the end-of-speech watcher. Callers make sure only
    // one of them runs for a toggle session.
    IdleOnUnwind idle_on_unwind(shared, sink);
    set_state(shared, PipelineState::Processing, sink);
    const Outcome outcome = dictate(shared, recorder, sink);
    if (const auto* error = std::get_if<util::Error>(&outcome)) {
        log::warn(kTarget, "dictation failed: {}", error->chain());
        sink(Event::error("Dictation failed: " + error->chain()));
    } else if (std::holds_alternative<NothingHeard>(outcome)) {
        log::info(kTarget, "dictation discarded: no speech");
        sink(Event::info("No speech detected."));
    }
    set_state(shared, PipelineState::Idle, sink);
}

util::Result<std::optional<asr::Transcript>> transcribe(Shared& shared, std::span<const float> samples) {
    // The engine label and translation flag are dropped, leaving only the transcript.
    std::optional<Heard> heard = TRY(transcribe_once(shared, samples));
    if (!heard) return std::optional<asr::Transcript>{};
    return std::optional<asr::Transcript>(std::move(heard->transcript));
}

std::string slow_cleanup_text(std::chrono::nanoseconds limit) {
    return "The AI clean-up model did not answer within its " + util::format_duration_compact(limit) +
           " limit on this computer, so the rules cleaned up the text instead — and each dictation waits that long "
           "first. To skip the wait, choose \"Rules only\" on the AI & Cleanup page of the settings, or download "
           "and use the smaller model there (Llama 3.2 3B).";
}

std::string post_process(Shared& shared, const std::string& text, const std::string& language) {
    // All needed settings are copied under a single lock, so the steps below see one consistent
    // snapshot.
    std::vector<hotwords::HotwordEntry> hotword_list;
    std::vector<snippets::SnippetEntry> snippet_list;
    config::CleanupMode cleanup;
    std::string code_mode;
    {
        auto settings = lock_or_die(shared.settings, "settings");
        hotword_list = hotword_entries(settings->hotwords);
        cleanup = settings->cleanup;
        code_mode = settings->code_mode;
        snippet_list = snippet_entries(settings->snippets);
    }
    std::string out = hotwords::apply_hotwords(text, hotword_list);

    // "on" forces code handling, "auto" asks the frontmost application, and any other value turns
    // it off.
    bool code_target = code_mode == "on";
    if (code_mode == "auto") {
        const auto app = frontmost_app_id(shared);
        // With no known frontmost application, auto mode treats the text as prose.
        code_target = app.has_value() && is_code_editor(*app);
    }

    switch (cleanup) {
        case config::CleanupMode::Auto: {
            std::shared_ptr<llm::LlmBackend> backend = shared.llm_slot.current();
            const llm::LlmTask task =
                code_target ? llm::LlmTask(llm::LlmTask::Code{}) : llm::LlmTask(llm::LlmTask::Cleanup{language});
            llm::Processed processed =
                llm::process_with_fallback(std::move(backend), task, out, shared.services.cleanup_limit);
            // The slow-model notice is given only for prose that timed out, not for code.
            if (processed.fallback == llm::Fallback::TimedOut && !code_target) tell_slow_cleanup_once(shared);
            out = std::move(processed.text);
            break;
        }
        case config::CleanupMode::RulesOnly:
            // Rules-only clean-up leaves code text untouched.
            if (!code_target) out = llm::rules::cleanup(out);
            break;
        case config::CleanupMode::Off:
            break;
    }
    // Snippets expand after clean-up, so their text is inserted exactly as written.
    return snippets::expand_snippets(out, snippet_list);
}

void wait_modifiers_clear(Shared& shared) {
    util::Clock& clock = *shared.services.clock;
    const auto deadline = clock.now() + MODIFIER_WAIT;
    for (;;) {
        // Without a modifier query, or with no answer from it, the keys are treated as released.
        const std::optional<bool> held =
            shared.services.any_modifier_down ? shared.services.any_modifier_down() : std::nullopt;
        if (!held.value_or(false)) return;
        // The deadline is checked only after a held reading, so injection goes ahead once
        // MODIFIER_WAIT has passed.
        if (clock.now() >= deadline) {
            log::warn(kTarget, "modifiers still held after 1.5s; injecting anyway");
            return;
        }
        clock.sleep_for(MODIFIER_POLL);
    }
}

std::optional<std::string> frontmost_app_id(Shared& shared) {
    // Without a frontmost service the application is unknown, which leaves auto code mode off.
    if (!shared.services.frontmost) return std::nullopt;
    return shared.services.frontmost->frontmost_app_id();
}

}  // namespace corvane::pipeline
