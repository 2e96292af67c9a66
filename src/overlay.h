#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline.h"
#include "platform/shell.h"
#include "util/channel.h"
#include "util/json.h"
#include "window_specs.h"

// The recording indicator: a small click-through window at the bottom of the display under the
// pointer, shown while recording and hidden a little after the dictation ends, and the thread
// "level-emitter" that streams the microphone level to it.
namespace corvane::overlay {

inline constexpr const char* WINDOW_LABEL = window_specs::INDICATOR_LABEL;
inline constexpr double WIDTH = window_specs::INDICATOR_WIDTH;    // logical points
inline constexpr double HEIGHT = window_specs::INDICATOR_HEIGHT;  // logical points
inline constexpr double BOTTOM_MARGIN = 0;  // logical points between the window and the display's bottom
inline constexpr std::chrono::milliseconds LEVEL_PERIOD{33};

// How long an error stays on the indicator: at least ERROR_SHOWN, plus reading time for what
// is longer than a glance, at most ERROR_SHOWN_AT_MOST.
inline constexpr std::chrono::milliseconds ERROR_SHOWN{2500};
inline constexpr std::chrono::milliseconds ERROR_SHOWN_AT_MOST{9000};
inline constexpr std::chrono::milliseconds READING_TIME_PER_CHARACTER{55};
inline constexpr std::size_t GLANCE_CHARACTERS = 40;
// The characters the pill's three lines hold for certain; a longer error also goes to a desktop
// notification, where it can be read whole.
inline constexpr std::size_t PILL_CHARACTERS = 150;

// The hide delay of an error whose message is `text`.
std::chrono::milliseconds error_hide_delay(std::string_view text);
// True when the pill may not show `text` whole.
bool exceeds_pill(std::string_view text);

// The indicator window as start-up builds it: hidden, transparent, undecorated, always on top,
// never focused, on every workspace.
platform::WindowSpec window_spec();

// Builds the indicator window and makes it click-through. On failure logs the warning
// "overlay window unavailable: {}" and leaves the application without it. Main thread.
void build_window(platform::Shell& app);

// The ordering of shows and delayed hides. Every show and every scheduled hide takes a new
// generation; a hide acts only if no show or later scheduling came after it. One per
// application (registered with the shell at start-up). Main thread only: the delayed hides
// wait on the shell's own timer (`Shell::after`), never on a thread of their own.
class Indicator {
public:
    // Voids every pending hide, places the window on the display under the pointer (bottom
    // centre) and shows it. Without a window "overlay" only the generation changes.
    void show(platform::Shell& app);
    // Hides the window after `delay` unless a show or a later scheduling happens first.
    void schedule_hide(platform::Shell& app, std::chrono::milliseconds delay);

    std::uint64_t generation() const { return generation_; }
    bool hide_pending() const { return hide_pending_; }

private:
    std::uint64_t generation_ = 0;
    bool hide_pending_ = false;
};

// The placement of `show`: the display under the pointer (the main one when the pointer cannot
// be read or lies outside every display), the window's outer size (420 × 100 points at that
// display's scale when unreadable), centred at the bottom edge. None when no display is known.
// Main thread.
std::optional<platform::PhysicalPosition> placement(platform::Shell& app, platform::Window& window);

// One pass of the level emitter: emits "audio-level" when the pipeline is recording. The level
// comes from `level` (the recorder's; 0 while there is none).
void emit_level_if_recording(platform::Shell& app, pipeline::Shared& shared, const std::function<float()>& level);

// Wakes the level emitter: every change of the pipeline's state is sent through it.
using LevelEmitterWake = util::Sender<pipeline::PipelineState>;

// Starts the service thread "level-emitter": while the pipeline is recording, every 33 ms,
// `emit_level_if_recording` with the process-wide recorder's level. Otherwise it sleeps until
// the state changes (sent through the returned handle), so an idle application never wakes it.
// Runs for the life of the process. Fails only when the thread cannot be started.
util::Result<LevelEmitterWake> spawn_level_emitter(platform::AppHandle app, std::shared_ptr<pipeline::Shared> shared);

}  // namespace corvane::overlay
