#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "config.h"
#include "engines.h"
#include "models.h"
#include "platform/shell.h"
#include "util/clock.h"
#include "util/result.h"

// What a user can change, in one place: the settings, translate mode, pause and resume, the
// dictation language, the language model, the models on disk. The settings window's commands
// and the tray menu both call these; each announces its change by the events the pages listen
// to. None of them touches the tray: its callers refresh what they show.
namespace corvane::actions {

// Saves `settings` (an unknown language becomes "auto"), then applies it to the live record,
// the microphone, the hotkeys and the speech engine as old and new differ. The failed save is
// the error; nothing is applied then.
util::Result<void> save_settings(const platform::AppHandle& app, engines::Managed& managed, config::Settings settings);

// Switches translate mode: stores it (never saved), reloads the speech engine (also when
// unchanged) and emits "translate-mode". Never fails.
void set_translate_mode(const platform::AppHandle& app, engines::Managed& managed, bool on);

// Flips the paused flag and saves it, closes or opens the microphone, and emits
// "settings-changed" (an open settings page reloads, so its next save cannot undo it). Returns
// the new flag. A failed save is the error; nothing changes then.
util::Result<bool> toggle_pause(const platform::AppHandle& app, engines::Managed& managed);

// Sets the dictation language and saves it, reloads the speech engine when the model for the
// language differs, and emits "settings-changed". A failed save is the error; nothing changes
// then.
util::Result<void> pick_language(const platform::AppHandle& app, engines::Managed& managed, const std::string& code);

// Reloads the language model.
void reload_ai(const platform::AppHandle& app);

// The model ids being downloaded; one download per id at a time. Thread-safe.
class Downloads {
public:
    bool begin(const std::string& id);
    void end(const std::string& id);
    bool running(const std::string& id) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> active_;
};

// Deletes a downloaded model and emits "models-changed". Refused while it is being downloaded.
util::Result<void> delete_model(const platform::AppHandle& app, const config::DataDirProvider& data_dir,
                                const std::string& id);

// Fetches one catalogue entry into `models_folder` (the real one is models::download).
using ModelDownloader = std::function<util::Result<std::filesystem::path>(
    std::string_view base_url, const std::filesystem::path& models_dir, const models::ModelSpec& spec,
    const models::Progress& progress)>;

// Forwards download progress of `id` as "model-download-progress": at most one per 150 ms,
// the final one always. Thread-safe.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{150};
class ProgressEmitter {
public:
    ProgressEmitter(platform::AppHandle app, std::string id, std::shared_ptr<util::Clock> clock);
    void operator()(std::uint64_t downloaded, std::uint64_t total);

private:
    platform::AppHandle app_;
    std::string id_;
    std::shared_ptr<util::Clock> clock_;
    std::chrono::steady_clock::time_point last_;
};

// Downloads an entry (the Parakeet model's companions first, without progress) into
// `models_folder` with progress events for the entry itself. Runs on the download's thread.
util::Result<void> download_model_files(const ModelDownloader& download, std::string_view base_url,
                                        const std::filesystem::path& models_folder, const models::ModelSpec& entry,
                                        const platform::AppHandle& app, const std::string& id,
                                        std::shared_ptr<util::Clock> clock);

// Starts the thread "model-download" for the model `id`: its files with progress events, then
// "models-changed" and a reload of the engine that would now use the model, if any (a failed
// download is logged at warning level);
// `done` receives the outcome on that thread (the id is free again before). Fails at once for an
// unknown id, an id already downloading, or a thread that cannot be started.
util::Result<void> download_model(const platform::AppHandle& app, std::shared_ptr<engines::Managed> managed,
                                  const std::string& id, ModelDownloader download, std::shared_ptr<util::Clock> clock,
                                  std::function<void(util::Result<void>)> done);

}  // namespace corvane::actions
