#pragma once

#include <memory>
#include <string>

#include "platform/shell.h"
#include "util/result.h"

using WebKitWebView = struct _WebKitWebView;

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

// The web view holding the page of the window `label`, or nullptr when there is none (or `shell`
// is not a GTK shell). Main thread only; tests and benchmarks run their scripts in it.
WebKitWebView* page_view(Shell& shell, const std::string& label);

}  // namespace corvane::platform::gtk
