#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/shell.h"
#include "util/result.h"

// Desktop services of the GTK shell: the opener (through GIO, never a shell command line),
// desktop notifications (libnotify) and modal message dialogs (GTK).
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

// Shows a modal message dialog and returns the index of the chosen button; closing the dialog
// picks `cancel_button` (the last button when unset). Errors: `spec` names no button. Main thread only; the main loop keeps
// serving other sources while the dialog is up.
util::Result<std::size_t> message_dialog(const DialogSpec& spec);

}  // namespace corvane::platform::desktop
