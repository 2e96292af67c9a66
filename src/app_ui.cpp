#include "app_ui.h"

#include <chrono>

#include "events.h"
#include "overlay.h"
#include "tray.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::app_ui {

namespace {

constexpr const char* kTarget = "corvane_lib";

using namespace std::chrono_literals;

void update_indicator(platform::Shell& app, overlay::Indicator& indicator, const pipeline::Event& event) {
    using Kind = pipeline::Event::Kind;
    using pipeline::PipelineState;
    switch (event.kind) {
        case Kind::State:
            if (event.state == PipelineState::Recording || event.state == PipelineState::RecordingCommand) {
                indicator.show(app);
            } else if (event.state == PipelineState::Idle && !indicator.hide_pending()) {
                indicator.schedule_hide(app, 800ms);
            }
            break;
        case Kind::Transcript:
        case Kind::Info:
            indicator.schedule_hide(app, 700ms);
            break;
        case Kind::Error:
            indicator.show(app);
            indicator.schedule_hide(app, 2500ms);
            break;
    }
}

void log_fault(const util::Result<void>& outcome) {
    if (!outcome) log::error(kTarget, "{}", outcome.error().chain());
}

}  // namespace

void on_pipeline_event(const platform::AppHandle& app, const pipeline::Event& event) {
    log_fault(util::catch_boundary("the event sink", [&] {
        app->emit(events::PIPELINE_EVENT,
                  events::pipeline_event_payload(events::kind_name(event.kind), events::page_payload(event)));
        std::weak_ptr<platform::Shell> weak = app;
        (void)app->dispatch([weak, event] {
            if (auto shell = weak.lock()) apply_pipeline_event(*shell, event);
        });
    }));
}

void apply_pipeline_event(platform::Shell& app, const pipeline::Event& event) {
    log_fault(util::catch_boundary("the indicator", [&] {
        if (auto indicator = app.try_state<overlay::Indicator>()) update_indicator(app, *indicator, event);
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
