#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>
#include <string_view>

// What becomes of a page while it lives: the script dialogs it opens, and its web process
// ending under it. Everything here runs on the GTK main thread.
namespace corvane::platform::gtk {

// The application's name: the title of the message boxes that show a page's script dialogs.
inline constexpr const char* kAppName = "Corvane";

// The page's script dialogs (alert, confirm, prompt) become the application's own message
// boxes, titled with its name (never with the page's address) and the message as their text.
// They answer through a signal: the main loop goes on while one is open.
void show_script_dialogs(WebKitWebView* view);

// What a script dialog's box shows of the page's message: at most kMaxDialogChars characters on
// at most kMaxDialogLines lines, the rest elided ("…"). A message of megabytes would hold the
// main thread for minutes while GTK lays it out, in a box taller than any screen. A message cut
// inside a character is never produced: the cut falls between characters of the UTF-8 text.
inline constexpr std::size_t kMaxDialogChars = 3000;
inline constexpr std::size_t kMaxDialogLines = 40;
inline constexpr std::string_view kElided = "…";
std::string script_dialog_text(std::string_view message);

// When the web process behind the view ends unasked (a crash, its memory limit, or an end WebKit
// does not report, which clears the view's address), the reason is logged and the page is loaded
// again, which starts a new web process. A page whose process ends more than three times within
// a minute is left down, with an error in the log, until its window is next shown or the minute
// has passed; then it is loaded again.
void reload_when_web_process_ends(WebKitWebView* view);

}  // namespace corvane::platform::gtk
