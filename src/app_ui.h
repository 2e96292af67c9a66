#pragma once

#include <string>

#include "pipeline.h"
#include "platform/shell.h"

// The one observer of the pipeline's and the engine loaders' events on the way to what a person
// sees: the pages, the recording indicator and the tray's status line. On the thread that
// reports an event it only emits and dispatches, so no worker ever waits for the main thread;
// the indicator and the tray are changed on the main thread.
namespace corvane::app_ui {

// The pipeline's event sink. Any thread; never waits and never throws: a fault is reported and
// the reporting thread goes on. Sends "pipeline-event" to the pages (where the typed event
// becomes {"kind", "payload"} text), then dispatches `apply_pipeline_event`.
void on_pipeline_event(const platform::AppHandle& app, const pipeline::Event& event);

// The indicator by the kind of event (recording shows it; a transcript or note hides it after
// 700 ms, the end of a dictation after 800 ms unless a hide is pending, an error shows it and
// hides it after 2.5 s or the longer time its message takes to read, and a message longer than
// the pill holds also goes to a desktop notification), then the tray's status. Main thread; a
// fault is reported.
void apply_pipeline_event(platform::Shell& app, const pipeline::Event& event);

// Refreshes the tray's status on the main thread. Any thread; never waits.
void refresh_tray(const platform::AppHandle& app);

// Listens to the engine loaders' events and to changes of the models on disk, and refreshes the
// tray after each. Once, at start-up.
void observe_engines(const platform::AppHandle& app);

}  // namespace corvane::app_ui
