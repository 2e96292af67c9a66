/*
 * Drives the recording indicator window and the thread that feeds it microphone levels. Start-up
 * calls build_window once; later the Indicator shows the window at the bottom centre of the
 * display under the pointer, and it schedules delayed hides on the shell's timer. A generation
 * counter shared by show and schedule_hide makes a late timer do nothing. The level-emitter thread
 * sleeps on a state-change channel while the pipeline is idle. While recording, it polls the
 * process-wide recorder every LEVEL_PERIOD and emits an audio-level event. The error helpers turn
 * a message's character count into a display time and a pill-overflow test.
 */
#include "overlay.h"

#include <algorithm>

#include "audio.h"
#include "events.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::overlay {

namespace {
constexpr const char* kTarget = "corvane_lib::overlay";

// Characters as a person counts them: UTF-8 continuation bytes are not counted.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    // Counts only bytes that do not have the 10xxxxxx continuation pattern, so "é" (two bytes)
    // counts as one character.
    for (const char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    return count;
}
}  // namespace

std::chrono::milliseconds error_hide_delay(std::string_view text) {
    const std::size_t length = characters(text);
    // Only characters beyond a glance add reading time. With 100 characters, extra is 60 and the
    // delay is 2500 + 60×55 = 5800 ms. With 160 characters, extra is 120, giving 9100 ms, which is
    // capped at 9000 ms.
    const std::size_t extra = length > GLANCE_CHARACTERS ? length - GLANCE_CHARACTERS : 0;
    return std::min(ERROR_SHOWN + READING_TIME_PER_CHARACTER * static_cast<std::int64_t>(extra), ERROR_SHOWN_AT_MOST);
}

// The limit is exclusive: 150 counted characters still fit the pill, and 151 do not.
bool exceeds_pill(std::string_view text) { return characters(text) > PILL_CHARACTERS; }

platform::WindowSpec window_spec() { return window_specs::indicator(); }

void build_window(platform::Shell& app) {
    auto window = app.build_window(window_spec());
    if (!window) {
        log::warn(kTarget, "overlay window unavailable: {}", window.error().outer());
        return;
    }
    // A failure to make the window click-through is only logged, and the built window is kept.
    if (auto click_through = (*window)->set_ignore_pointer_events(true); !click_through) {
        log::warn(kTarget, "overlay window unavailable: {}", click_through.error().outer());
    }
}

void Indicator::show(platform::Shell& app) {
    // Bumping the generation makes any hide already scheduled return without acting when its timer
    // fires.
    ++generation_;
    hide_pending_ = false;
    auto window = app.window(WINDOW_LABEL);
    // Without the window, show still voids pending hides but places and shows nothing.
    if (!window) return;
    if (auto position = placement(app, *window))
        util::ignore(window->set_position(*position), "an indicator left where it was still shows the dictation");
    if (auto shown = window->show(); !shown) log::warn(kTarget, "overlay show failed: {}", shown.error().outer());
}

void Indicator::schedule_hide(platform::Shell& app, std::chrono::milliseconds delay) {
    // Each scheduling takes a fresh generation, so only the most recent schedule_hide can hide the
    // window.
    const std::uint64_t generation = ++generation_;
    hide_pending_ = true;
    std::weak_ptr<platform::Shell> weak = app.shared_from_this();
    // The shell is captured weakly so a timer outliving the shell does nothing. The generation is
    // captured by value, to be compared with the live counter when the timer fires.
    auto scheduled = app.after(delay, [this, weak, generation] {
        auto shell = weak.lock();
        // A show or a later schedule_hide since this scheduling has changed generation_, so this
        // timer is stale and leaves hide_pending_ to that newer call.
        if (!shell || generation_ != generation) return;
        hide_pending_ = false;
        if (auto window = shell->window(WINDOW_LABEL))
            util::ignore(window->hide(), "the next dictation's show or hide sets it right");
    });
    // If scheduling fails, hide_pending_ stays true and nothing will hide the window until the
    // next show or schedule_hide.
    if (!scheduled) log::warn(kTarget, "overlay hide not scheduled: {}", scheduled.error().outer());
}

std::optional<platform::PhysicalPosition> placement(platform::Shell& app, platform::Window& window) {
    auto screen = app.screen_under_pointer();
    if (!screen) return std::nullopt;
    const platform::Monitor& chosen = screen->screen;
    const double scale = chosen.scale_factor;
    std::int32_t w = 0;
    std::int32_t h = 0;
    // outer_size is in physical pixels. The fallback converts the logical WIDTH and HEIGHT using
    // the display's scale.
    if (auto outer = window.outer_size()) {
        w = static_cast<std::int32_t>(outer->width);
        h = static_cast<std::int32_t>(outer->height);
    } else {
        w = static_cast<std::int32_t>(WIDTH * scale);
        h = static_cast<std::int32_t>(HEIGHT * scale);
    }
    const auto mw = static_cast<std::int32_t>(chosen.size.width);
    const auto mh = static_cast<std::int32_t>(chosen.size.height);
    const auto margin = static_cast<std::int32_t>(BOTTOM_MARGIN * scale);
    // The window is centred horizontally and its bottom sits margin pixels above the display's
    // bottom edge. Example: a 1920×1080 display at (0,0) with an 840×200 window gives x =
    // (1920−840)/2 = 540 and y = 1080−200−0 = 880.
    return platform::PhysicalPosition{chosen.position.x + (mw - w) / 2, chosen.position.y + mh - h - margin};
}

namespace {
bool recording(pipeline::Shared& shared) {
    // The state is copied out and the lock released at the end of this statement.
    const pipeline::PipelineState state = *util::lock_or_die(shared.state, "pipeline state");
    // Command recording counts as recording too, so the level also shows while an instruction is
    // dictated.
    return state == pipeline::PipelineState::Recording || state == pipeline::PipelineState::RecordingCommand;
}
}  // namespace

void emit_level_if_recording(platform::Shell& app, pipeline::Shared& shared, const std::function<float()>& level) {
    if (!recording(shared)) return;
    // The level is read only after the recording check, so the recorder is not polled while idle.
    app.emit(events::AUDIO_LEVEL, events::audio_level_payload(level()));
}

util::Result<LevelEmitterWake> spawn_level_emitter(platform::AppHandle app, std::shared_ptr<pipeline::Shared> shared) {
    // The sending half goes back to the caller so that state changes can wake this thread.
    auto [wake, changes] = util::channel<pipeline::PipelineState>();
    auto started = util::spawn(
        "level-emitter",
        [app = std::move(app), shared = std::move(shared),
         changes = std::make_shared<util::Receiver<pipeline::PipelineState>>(std::move(changes))] {
            const auto level = [] {
                const audio::Recorder* recorder = audio::recorder();
                // Before any recorder exists, the level is 0.
                return recorder != nullptr ? recorder->level() : 0.0f;
            };
            for (;;) {
                // The state is stored before its change is sent, so none is missed between the
                // look and the wait. The changes are only wake-ups: the state is read again.
                if (!recording(*shared) && !changes->recv()) return;
                // The emit after the sleep checks the state again, so a recording that stopped
                // during the sleep emits nothing.
                util::system_clock().sleep_for(LEVEL_PERIOD);
                emit_level_if_recording(*app, *shared, level);
            }
        },
        util::ThreadKind::Service);
    // Only a failure to start the thread is returned. The thread's own loop reports nothing back.
    if (!started) return started.error();
    return std::move(wake);
}

}  // namespace corvane::overlay
