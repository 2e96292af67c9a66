#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// What is told when a change cannot be saved: "cannot write /…/settings.json.tmp (Is a
// directory)", the file at fault with the system's reason.
std::string unsaved_in_words(const util::Error& error);

// The saves of settings.json, one at a time and in the order they were asked for, each on a
// worker thread: no save holds the settings lock while the file is written, and the main thread
// never waits for the disk. Registered on the shell at first use.
class SettingsSaves : public std::enable_shared_from_this<SettingsSaves> {
public:
    // Queues `save` behind the saves asked for before. Fails (and drops it) when no worker
    // thread can be started. Thread-safe.
    util::Result<void> start(std::function<void()> save);
    // Waits until every queued save has ended, at most `timeout`; false when some still runs.
    bool wait_idle(std::chrono::milliseconds timeout) const;

private:
    void drain();

    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool draining_ = false;
};
// The shell's saves of settings.json, registered at first use. Any thread.
std::shared_ptr<SettingsSaves> settings_saves(platform::Shell& app);

// The settings window's save: writes `settings` (an unknown language becomes "auto") on a save
// worker, then applies it to the live record, the microphone, the hotkeys and the speech engine
// as old and new differ. `done` receives the outcome on that worker. A failed save changes
// nothing, is logged at warning level, and its error reads "Your change was not saved: …" with
// the file at fault.
void save_settings(const platform::AppHandle& app, std::shared_ptr<engines::Managed> managed, config::Settings settings,
                   std::function<void(util::Result<void>)> done);

// Switches translate mode: stores it (never saved), reloads the speech engine (also when
// unchanged) and emits "translate-mode". Never fails.
void set_translate_mode(const platform::AppHandle& app, engines::Managed& managed, bool on);

// Flips the paused flag at once, closes or opens the microphone, and emits "settings-changed"
// (an open settings page reloads, so its next save cannot undo it); then saves on a save
// worker. Returns the new flag. Pausing is the privacy switch: it takes effect even when it
// cannot be saved; the failed save is logged and the user told by a notification naming the
// file.
bool toggle_pause(const platform::AppHandle& app, engines::Managed& managed);

// Sets the dictation language at once, reloads the speech engine when the model for the
// language differs, emits "settings-changed", then saves as `toggle_pause` does.
void pick_language(const platform::AppHandle& app, engines::Managed& managed, const std::string& code);

// Tells the user something that happened outside any window: a desktop notification, posted
// from a worker (the notification service may be slow). One that cannot be shown is logged.
void notify_user(const platform::AppHandle& app, std::string title, std::string body);

// Reloads the language model.
void reload_ai(const platform::AppHandle& app);

// The model ids being downloaded; one download per id at a time. Thread-safe.
class Downloads {
public:
    bool begin(const std::string& id);
    void end(const std::string& id);
    bool running(const std::string& id) const;

    // Holds one id from a successful `begin` and ends it on every path: at `release`, or when
    // the claim goes, however that happens.
    class Claim {
    public:
        Claim(std::shared_ptr<Downloads> downloads, std::string id);
        ~Claim() { release(); }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        void release();

    private:
        std::shared_ptr<Downloads> downloads_;
        std::string id_;
        std::once_flag released_;
    };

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
// "models-changed" and a reload of the engine that would now use the model, if any. A failed
// download is logged at warning level with every detail, also emits "models-changed" (so a
// row left at its last progress shows its state again), and reaches `done` as one sentence of
// what happened and what to do (`models::download_failure_in_words`).
// `done` receives the outcome on that thread (the id is free again before, on every path). Fails at once for an
// unknown id, an id already downloading, or a thread that cannot be started.
util::Result<void> download_model(const platform::AppHandle& app, std::shared_ptr<engines::Managed> managed,
                                  const std::string& id, ModelDownloader download, std::shared_ptr<util::Clock> clock,
                                  std::function<void(util::Result<void>)> done);

}  // namespace corvane::actions
