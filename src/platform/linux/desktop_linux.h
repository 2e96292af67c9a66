#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/shell.h"
#include "util/result.h"

// Desktop services of the GTK shell: the opener (through GIO, never a shell command line),
// desktop notifications (libnotify) and message dialogs (GTK).
namespace corvane::platform::desktop {

// Opens `url` with the desktop's default handler. Refuses, without launching anything, every
// URL whose scheme is not mailto:, tel:, http: or https:. Errors: refused, or no handler could
// be launched. Any thread.
util::Result<void> open_url(const std::string& url);

// Opens a folder in the file manager. Errors: not an existing folder, or nothing launched.
// Any thread.
util::Result<void> open_folder(const std::filesystem::path& folder);

// Posts a desktop notification titled "title". Errors: no notification service answered.
// Any thread.
util::Result<void> notify(const std::string& title, const std::string& body);

// Shows a message dialog and returns at once; `on_answer` receives the index of the chosen
// button when the user picks one, or the cancel choice (`cancel_choice`) when the dialog is
// closed without one, on the main thread. No nested main loop runs. An error at once when
// `spec` names no button. Main thread only.
void ask(const DialogSpec& spec, DialogAnswer on_answer);

}  // namespace corvane::platform::desktop
