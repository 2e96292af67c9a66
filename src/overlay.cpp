#include "overlay.h"


#include "audio.h"
#include "events.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::overlay {

namespace {
constexpr const char* kTarget = "corvane_lib::overlay";
}

platform::WindowSpec window_spec() {
    platform::WindowSpec spec;
    spec.label = WINDOW_LABEL;
    spec.page = "overlay.html";
    spec.title = "Corvane Indicator";
    spec.size = {WIDTH, HEIGHT};
    spec.resizable = false;
    spec.visible = false;
    spec.transparent = true;
    spec.decorations = false;
    spec.shadow = false;
    spec.always_on_top = true;
    spec.focused = false;
    spec.skip_taskbar = true;
    spec.all_workspaces = true;
    return spec;
}

void build_window(platform::Shell& app) {
    auto window = app.build_window(window_spec());
    if (!window) {
        log::warn(kTarget, "overlay window unavailable: {}", window.error().outer());
        return;
    }
    if (auto click_through = (*window)->set_ignore_pointer_events(true); !click_through) {
        log::warn(kTarget, "overlay window unavailable: {}", click_through.error().outer());
    }
}

DelayedRunner thread_runner() {
    return [](std::chrono::milliseconds delay, std::function<void()> task) {
        auto started = util::spawn("", [delay, task = std::move(task)] {
            util::system_clock().sleep_for(delay);
            task();
        });
        if (!started) throw util::ProgrammingError("failed to spawn thread");
    };
}

Indicator::Indicator(DelayedRunner runner) : runner_(std::move(runner)) {}

void Indicator::show(platform::Shell& app) {
    generation_.fetch_add(1);
    hide_pending_.store(false);
    auto window = app.window(WINDOW_LABEL);
    if (!window) return;
    if (auto position = placement(app, *window)) (void)window->set_position(*position);
    if (auto shown = window->show(); !shown) log::warn(kTarget, "overlay show failed: {}", shown.error().outer());
}

void Indicator::schedule_hide(const platform::AppHandle& app, std::chrono::milliseconds delay) {
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    hide_pending_.store(true);
    runner_(delay, [this, app, generation] {
        if (generation_.load() != generation) return;
        hide_pending_.store(false);
        if (auto window = app->window(WINDOW_LABEL)) (void)window->hide();
    });
}

std::optional<platform::PhysicalPosition> placement(platform::Shell& app, platform::Window& window) {
    std::optional<platform::Monitor> chosen;
    if (auto pointer = app.cursor_position()) {
        if (auto monitors = app.monitors()) {
            for (const auto& monitor : *monitors) {
                if (platform::monitor_contains(monitor, *pointer)) {
                    chosen = monitor;
                    break;
                }
            }
        }
    }
    if (!chosen) {
        auto primary = app.primary_monitor();
        if (!primary || !*primary) return std::nullopt;
        chosen = **primary;
    }
    const double scale = chosen->scale_factor;
    std::int32_t w = 0;
    std::int32_t h = 0;
    if (auto outer = window.outer_size()) {
        w = static_cast<std::int32_t>(outer->width);
        h = static_cast<std::int32_t>(outer->height);
    } else {
        w = static_cast<std::int32_t>(WIDTH * scale);
        h = static_cast<std::int32_t>(HEIGHT * scale);
    }
    const auto mw = static_cast<std::int32_t>(chosen->size.width);
    const auto mh = static_cast<std::int32_t>(chosen->size.height);
    const auto margin = static_cast<std::int32_t>(BOTTOM_MARGIN * scale);
    return platform::PhysicalPosition{chosen->position.x + (mw - w) / 2, chosen->position.y + mh - h - margin};
}

void emit_level_if_recording(platform::Shell& app, pipeline::Shared& shared, const std::function<float()>& level) {
    const pipeline::PipelineState state = *util::lock_or_die(shared.state, "pipeline state");
    if (state != pipeline::PipelineState::Recording && state != pipeline::PipelineState::RecordingCommand) return;
    app.emit(events::AUDIO_LEVEL, events::audio_level_payload(level()));
}

util::Result<void> spawn_level_emitter(platform::AppHandle app, std::shared_ptr<pipeline::Shared> shared) {
    return util::spawn("level-emitter", [app = std::move(app), shared = std::move(shared)] {
        const auto level = [] {
            const audio::Recorder* recorder = audio::recorder();
            return recorder != nullptr ? recorder->level() : 0.0f;
        };
        for (;;) {
            util::system_clock().sleep_for(LEVEL_PERIOD);
            emit_level_if_recording(*app, *shared, level);
        }
    });
}

}  // namespace corvane::overlay
