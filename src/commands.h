#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "actions.h"
#include "config.h"
#include "crashes/ipc.h"
#include "engines.h"
#include "hotwords.h"
#include "models.h"
#include "platform/shell.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/result.h"

// The commands the settings window calls, and the helpers they share. What a command changes
// for the user is done by `actions`, which the tray menu calls too.
namespace corvane::commands {

// The application version, as the About page shows it.
inline constexpr std::string_view VERSION = "0.1.0";

inline constexpr std::array<std::string_view, 6> ABOUT_CREDITS{
    "OpenAI Whisper via whisper.cpp \u2014 MIT License",
    "llama.cpp (local AI cleanup) \u2014 MIT License",
    "Silero VAD \u2014 MIT License",
    "Qwen2.5 (Tier A cleanup model) \u2014 Apache-2.0",
    "Llama 3.2 (Tier B cleanup model) \u2014 Llama 3.2 Community License, \u00A9 Meta",
    "NVIDIA Parakeet TDT 0.6B (optional English-fast engine) \u2014 CC-BY-4.0, \u00A9 NVIDIA Corporation. "
    "Attribution: NVIDIA NeMo Parakeet.",
};

// Every command the handler knows, exactly as the pages name them.
inline constexpr std::array<std::string_view, 20> COMMAND_NAMES{
    "get_settings",
    "set_settings",
    "list_languages",
    "get_translate_mode",
    "set_translate_mode",
    "list_models",
    "download_model",
    "delete_model",
    "reload_ai",
    "get_stats",
    "get_about",
    "get_capabilities",
    "get_permissions",
    "request_permission",
    "list_input_devices",
    "record_correction",
    "get_hotword_suggestions",
    "dismiss_hotword_suggestion",
    "report_webview_crash",
    "open_logs_folder",
};

// The argument of "report_webview_crash".
using WebviewCrashReport = crashes::ipc::WebviewCrashReport;

// Downloads one catalogue entry into the models folder (the real one is models::download).
using ModelDownloader = actions::ModelDownloader;

// The service thread "probes": answers the commands that ask the desktop or the audio library
// (the permission status, the input devices), one after the other, so the main thread never
// waits for them and a page that asks often starts no thread per request. It ends once the last
// handle is gone and every queued probe has run.
class ProbeThread {
public:
    static util::Result<std::shared_ptr<ProbeThread>> start();
    // Queues `probe`; false when the thread is gone. Any thread.
    bool post(std::function<void()> probe);

private:
    explicit ProbeThread(util::Sender<std::function<void()>> probes) : probes_(std::move(probes)) {}
    util::Sender<std::function<void()>> probes_;
};

// What the commands need of the platform beyond the shell. Registered with the shell at
// start-up; commands fall back to the defaults below when it is not.
struct Services {
    // The permission status as {"microphone","accessibility","input_monitoring","ready"}.
    std::function<util::Json()> permission_status;
    // Asks for one permission by its key; other texts do nothing.
    std::function<void(const std::string& which)> request_permission;
    // The input device names, in enumeration order.
    std::function<std::vector<std::string>()> input_devices;
    // Where "get_permissions" and "list_input_devices" run.
    std::shared_ptr<ProbeThread> probes;
    ModelDownloader download;
    // The progress throttle's clock.
    std::shared_ptr<util::Clock> clock;
    // The bodies of "report_webview_crash" and "open_logs_folder"; crash reporting's unless
    // replaced.
    std::function<util::Result<void>(const WebviewCrashReport&)> report_webview_crash;
    std::function<util::Result<void>(platform::Shell&)> open_logs_folder;

    // Every unset member filled with its default.
    Services with_defaults() const;
};

// The text a failed command replies: the error's outermost message only.
std::string err(const util::Error& error);

// The command handler: for one of COMMAND_NAMES (exact, case-sensitive) reads what the command
// takes (`Managed`, then each argument), runs it and answers through `resolver` (for
// "download_model" later from a worker thread, "get_permissions" and "list_input_devices" from
// the probe thread), and
// returns true. A missing `Managed` or a
// missing or mistyped argument is refused before the body runs, naming it and the command.
// Any other name returns false. Main thread.
bool dispatch_command(platform::Shell& app, const platform::IpcRequest& request, platform::Resolver resolver);

// Writes the tracker to "corrections.json" in the data directory. The callers keep the change
// in memory when this fails; the next successful save writes it.
util::Result<void> save_tracker(const hotwords::CorrectionTracker& tracker, const config::DataDirProvider& data_dir);

// Writes the tracker to `path` as a whole (temporary file, then rename), creating missing
// folders. Returns the file-system error, if any.
util::Result<void> save_tracker_to(const hotwords::CorrectionTracker& tracker, const std::filesystem::path& path);

// The data directory of the application: its pipeline's, or the user's before start-up has
// registered `Managed`.
config::DataDirProvider data_dir_of(platform::Shell& app);

}  // namespace corvane::commands
