#pragma once

#include <memory>
#include <string>

#include "platform/shell.h"
#include "util/result.h"

// The application shell on Linux: GTK3 windows holding WebKitGTK views of the embedded pages,
// the GLib main loop, an AppIndicator tray, and the desktop services (opener, notifications,
// dialogs). See platform/shell.h for the contract of every operation.
namespace corvane::platform::gtk {

struct GtkShellOptions {
#ifdef NDEBUG
    bool debug_tools = false;  // developer extras and the page context menu
#else
    bool debug_tools = true;
#endif
};

// Forces the X11 backend and opens the display. Call on the thread that will run the loop,
// once per process. Fails, with one line saying so, when no X display can be opened.
util::Result<std::shared_ptr<Shell>> create_gtk_shell(GtkShellOptions options = {});

// For tests and benchmarks: runs `script` as the body of an async function in the page of the
// window `label` and returns its result as JSON; waits up to `timeout_ms` (the main loop must be
// running on another thread, or this is the main thread and the loop is iterated meanwhile).
util::Result<Json> evaluate_in_page(Shell& shell, const std::string& label, const std::string& script,
                                    int timeout_ms = 10000);

}  // namespace corvane::platform::gtk
