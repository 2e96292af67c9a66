/*
 * Carries pipeline and engine events to what the user sees. On the reporting thread it only emits
 * the event to the pages and dispatches the rest to the main thread, where the indicator is shown
 * or hidden and the tray's status refreshed. Each closure sent across threads holds the shell
 * weakly and does nothing once the shell is gone. Each step runs inside a catch boundary whose
 * fault is logged, not thrown, so one failing consumer never stops the others.
 */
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

// A message longer than the pill holds goes to a desktop notification too, where it can be read
// whole. Posting one waits for the notification server: never on the main thread.
void notify_in_full(platform::Shell& app, const std::string& text) {
    // Held weakly so the notify thread never keeps the shell alive; a shell already gone posts
    // nothing.
    std::weak_ptr<platform::Shell> weak = app.shared_from_this();
    auto started = util::spawn("notify", [weak, text] {
        auto shell = weak.lock();
        if (!shell) return;
        if (auto posted = shell->notify("Corvane", text); !posted)
            log::warn(kTarget, "the error could not be posted as a notification: {}", posted.error().chain());
    });
    if (!started) log::warn(kTarget, "the error could not be posted as a notification: {}", started.error().chain());
}

void update_indicator(platform::Shell& app, overlay::Indicator& indicator, const pipeline::Event& event) {
    using Kind = pipeline::Event::Kind;
    using pipeline::PipelineState;
    switch (event.kind) {
        case Kind::State:
            if (event.state == PipelineState::Recording || event.state == PipelineState::RecordingCommand) {
                indicator.show(app);
            } else if (event.state == PipelineState::Idle && !indicator.hide_pending()) {
                // A hide is scheduled only when none is pending, so the end of a dictation adds no
                // second hide after a transcript's or an error's.
                indicator.schedule_hide(app, 800ms);
            }
            break;
        case Kind::Transcript:
        case Kind::Info:
            indicator.schedule_hide(app, 700ms);
            break;
        case Kind::Error:
            // Shown first, since an error can arrive while the indicator is hidden; the hide delay
            // depends on the message's length.
            indicator.show(app);
            indicator.schedule_hide(app, overlay::error_hide_delay(event.text));
            if (overlay::exceeds_pill(event.text)) notify_in_full(app, event.text);
            break;
    }
}

void log_fault(const util::Result<void>& outcome) {
    if (!outcome) log::error(kTarget, "{}", outcome.error().chain());
}

}  // namespace

void on_pipeline_event(const platform::AppHandle& app, const pipeline::Event& event) {
    // The boundary turns a throw from emitting or dispatching into a logged error, so the
    // reporting thread goes on.
    log_fault(util::catch_boundary("the event sink", [&] {
        app->emit(events::PIPELINE_EVENT,
                  events::pipeline_event_payload(events::kind_name(event.kind), events::page_payload(event)));
        std::weak_ptr<platform::Shell> weak = app;
        // The event is copied into the closure because the caller's reference need not outlive
        // this call.
        util::ignore(app->dispatch([weak, event] {
            if (auto shell = weak.lock()) apply_pipeline_event(*shell, event);
        }),
                     "a loop that has ended has no indicator or tray left to change");
    }));
}

void apply_pipeline_event(platform::Shell& app, const pipeline::Event& event) {
    log_fault(util::catch_boundary("the indicator", [&] {
        if (auto indicator = app.try_state<overlay::Indicator>()) update_indicator(app, *indicator, event);
    }));
    // A separate boundary, so a fault in the indicator does not keep the tray from being
    // refreshed.
    log_fault(util::catch_boundary("the tray", [&] { tray::update_status(app); }));
}

void refresh_tray(const platform::AppHandle& app) {
    std::weak_ptr<platform::Shell> weak = app;
    util::ignore(app->dispatch([weak] {
        if (auto shell = weak.lock()) log_fault(util::catch_boundary("the tray", [&] { tray::update_status(*shell); }));
    }),
                 "a loop that has ended has no tray left to refresh");
}

void observe_engines(const platform::AppHandle& app) {
    std::weak_ptr<platform::Shell> weak = app;
    for (auto name :
         {events::ASR_READY, events::ASR_ERROR, events::LLM_READY, events::LLM_ERROR, events::MODELS_CHANGED}) {
        // The payload is ignored: each of these events only prompts the tray to read the state
        // afresh.
        app->listen(std::string(name), [weak](const util::Json&) {
            if (auto shell = weak.lock()) refresh_tray(shell);
        });
    }
}

}  // namespace corvane::app_ui
