#include "app_ui.h"

#include <chrono>
#include <string_view>

#include "events.h"
#include "overlay.h"
#include "tray.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::app_ui {

namespace {

constexpr const char* kTarget = "corvane_lib";

using namespace std::chrono_literals;

// The state name inside a "state" payload, which is a JSON string.
std::string_view state_name(std::string_view payload) {
    while (!payload.empty() && payload.front() == '"') payload.remove_prefix(1);
    while (!payload.empty() && payload.back() == '"') payload.remove_suffix(1);
    return payload;
}

void update_indicator(platform::Shell& app, overlay::Indicator& indicator, const std::string& kind,
                      const std::string& payload) {
    if (kind == "state") {
        const std::string_view name = state_name(payload);
        if (name == "recording" || name == "recording_command") {
            indicator.show(app);
        } else if (name == "idle" && !indicator.hide_pending()) {
            indicator.schedule_hide(app, 800ms);
        }
    } else if (kind == "transcript" || kind == "info") {
        indicator.schedule_hide(app, 700ms);
    } else if (kind == "error") {
        indicator.show(app);
        indicator.schedule_hide(app, 2500ms);
    }
}

void log_fault(const util::Result<void>& outcome) {
    if (!outcome) log::error(kTarget, "{}", outcome.error().chain());
}

}  // namespace

void on_pipeline_event(const platform::AppHandle& app, const std::string& kind, const std::string& payload) {
    log_fault(util::catch_boundary("the event sink", [&] {
        app->emit(events::PIPELINE_EVENT, events::pipeline_event_payload(kind, payload));
        std::weak_ptr<platform::Shell> weak = app;
        (void)app->dispatch([weak, kind, payload] {
            if (auto shell = weak.lock()) apply_pipeline_event(*shell, kind, payload);
        });
    }));
}

void apply_pipeline_event(platform::Shell& app, const std::string& kind, const std::string& payload) {
    log_fault(util::catch_boundary("the indicator", [&] {
        if (auto indicator = app.try_state<overlay::Indicator>()) update_indicator(app, *indicator, kind, payload);
    }));
    log_fault(util::catch_boundary("the tray", [&] { tray::update_status(app); }));
}

void refresh_tray(const platform::AppHandle& app) {
    std::weak_ptr<platform::Shell> weak = app;
    (void)app->dispatch([weak] {
        if (auto shell = weak.lock()) log_fault(util::catch_boundary("the tray", [&] { tray::update_status(*shell); }));
    });
}

void observe_engines(const platform::AppHandle& app) {
    std::weak_ptr<platform::Shell> weak = app;
    for (auto name : {events::ASR_READY, events::ASR_ERROR, events::LLM_READY, events::LLM_ERROR}) {
        app->listen(std::string(name), [weak](const util::Json&) {
            if (auto shell = weak.lock()) refresh_tray(shell);
        });
    }
}

}  // namespace corvane::app_ui
