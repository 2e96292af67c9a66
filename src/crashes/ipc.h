#pragma once

#include "config.h"
#include "platform/shell.h"
#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

// The bodies of the commands "report_webview_crash" and "open_logs_folder".
namespace corvane::crashes::ipc {

inline constexpr std::size_t kMaxWindowKeyBytes = 64;
inline constexpr std::size_t kMaxReportTextBytes = 8192;

// The argument `report` of "report_webview_crash" ("struct WebviewCrashReport" in argument errors).
struct WebviewCrashReport {
    std::string message;
    std::string stack;
    std::string window;
};

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8 character
// boundary.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Queues the first report of each window (its label cut to 64 bytes) per launch as a crash
// event (exception "WebviewCrash" with the message, tag "window", extra "stack"; each text cut
// to 8192 bytes); later reports of that window succeed and queue nothing. An empty or blank
// message is refused (error text for the page) and records nothing. Thread-safe.
util::Result<void> report_webview_crash(const WebviewCrashReport& report);

// Opens a folder with the desktop's default handler; the error is the opener's text.
using Opener = std::function<util::Result<void>(const std::filesystem::path& folder)>;

// Opens the data directory (not created here) through `opener`. An empty opener counts as no
// opener service. Error: "Could not open the logs folder{ (opener error)} — it lives at {path}".
util::Result<void> open_logs_folder(const Opener& opener, const config::DataDirProvider& data_dir = config::data_dir);

// `open_logs_folder` through the shell's folder opener.
util::Result<void> open_logs_folder(platform::Shell& app, const config::DataDirProvider& data_dir = config::data_dir);

}  // namespace corvane::crashes::ipc
