/*
 * Carries out user actions on settings, pausing, language, translation mode and models, keeping
 * the live settings record, the recorder, the key tracker and the speech engine in step. Settings
 * writes go through one SettingsSaves per shell: start queues a save and starts a worker thread
 * only when none is draining, so saves run one at a time in queue order. save_settings writes the
 * file first and applies the record live only once it is written. toggle_pause and pick_language
 * work the other way round: they change the live record first and queue a save of whatever the
 * record holds when that save runs. Downloads, also one per shell, holds the ids being downloaded,
 * so a model is neither downloaded twice at once nor deleted while its download runs.
 */
#include "actions.h"

#include "audio.h"
#include "events.h"
#include "hotkey.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::actions {

namespace {

constexpr const char* kTarget = "corvane_lib::actions";

std::filesystem::path settings_file(const pipeline::Shared& shared) {
    return shared.services.data_dir() / "settings.json";
}

// Returns the shell's Downloads, registering a new one the first time. The result is read back
// through state, so every caller gets the object the shell holds.
std::shared_ptr<Downloads> downloads_of(platform::Shell& app) {
    if (auto existing = app.try_state<Downloads>()) return existing;
    app.manage(std::make_shared<Downloads>());
    return app.state<Downloads>();
}

// Falls back to the code itself when config::LANGUAGES has no entry for it, so an unlisted code
// still reads sensibly in the message.
std::string language_name(const std::string& code) {
    for (const auto& language : config::LANGUAGES)
        if (language.code == code) return std::string(language.name);
    return code;
}

// One line per deletion; a model in use stays loaded until its next reload, which the line says.
void log_deletion(platform::Shell& app, const std::string& id) {
    // Without a Managed state there is no model in use to compare against, so the deletion is only
    // logged.
    auto managed = app.try_state<engines::Managed>();
    if (!managed) {
        log::info(kTarget, "model {} deleted", id);
        return;
    }
    std::string cleanup_model = util::lock_or_die(managed->shared->settings, "settings")->llm_model;
    // An empty llm_model stands for the tier's default clean-up model. If the tier has none,
    // cleanup_model stays empty.
    if (cleanup_model.empty()) cleanup_model = std::string(engines::default_llm(managed->caps.tier).value_or(""));
    if (id == cleanup_model) {
        log::warn(kTarget,
                  "model {} deleted: it is the clean-up model in use; it stays loaded until the next reload, after "
                  "which clean-up uses the rules",
                  id);
    } else if (id == engines::asr_model_in_effect(*managed->shared)) {
        log::warn(kTarget,
                  "model {} deleted: it is the speech model in use; it stays loaded until the next reload, after "
                  "which dictation needs another model",
                  id);
    } else {
        log::info(kTarget, "model {} deleted", id);
    }
}


// Applies a saved record to the live one, the microphone, the hotkeys and the speech engine.
void apply_live(const platform::AppHandle& app, engines::Managed& managed, config::Settings settings) {
    // Which of the engine, the effective whisper model and the input device changed is worked out
    // before the live record is replaced, because the old values are gone after the move.
    pipeline::Shared& shared = *managed.shared;
    bool engine_changed = false;
    bool model_changed = false;
    bool device_changed = false;
    bool paused = false;
    {
        auto live = util::lock_or_die(shared.settings, "settings");
        engine_changed = live->engine != settings.engine;
        model_changed = live->effective_whisper_model() != settings.effective_whisper_model();
        device_changed = live->input_device != settings.input_device;
        paused = settings.paused;
        *live = std::move(settings);
    }
    // Rearms only when the device changed and the new record is not paused. The lock is taken
    // again because settings was moved into the live record.
    if (const audio::Recorder* recorder = audio::recorder(); recorder != nullptr && device_changed && !paused) {
        auto live = util::lock_or_die(shared.settings, "settings");
        recorder->arm(live->input_device);
    }
    // Bindings are pushed on every apply, changed or not. The settings lock is taken before the
    // key tracker's lock.
    if (hotkey::SharedTracker* tracker = hotkey::TRACKER.get()) {
        auto live = util::lock_or_die(shared.settings, "settings");
        auto keys = util::lock_or_die(**tracker, "key tracker");
        keys->set_bindings(live->ptt_hotkey, live->toggle_hotkey, live->command_hotkey);
    }
    // The reload runs after every lock above is released.
    if (engine_changed || model_changed) engines::reload_asr(app, managed);
}

// The file is written before anything live changes. A failed save leaves the live record, the
// recorder, the hotkeys and the engine as they were, and returns a message for the user with the
// save error as its cause.
util::Result<void> save_then_apply(const platform::AppHandle& app, engines::Managed& managed,
                                   config::Settings settings) {
    if (auto saved = settings.save(settings_file(*managed.shared)); !saved) {
        log::warn(kTarget, "a change in the settings window was not saved: {}", saved.error().chain());
        return util::Error("Your change was not saved: Corvane " + unsaved_in_words(saved.error()) + ".",
                           saved.error());
    }
    apply_live(app, managed, std::move(settings));
    return {};
}

void tell_unsaved(const platform::AppHandle& app, const std::string& change, const util::Error& error) {
    log::warn(kTarget, "{}, but the change was not saved: {}", change, error.chain());
    notify_user(
        app, "Corvane could not save a change",
        change + ", but it was not saved: Corvane " + unsaved_in_words(error) + ". It holds until Corvane quits.");
}

// Saves the live record as it is when this save's turn comes, so the file ends with the latest
// change whatever order the saves ran in. The change itself is live already.
void save_live(const platform::AppHandle& app, const std::shared_ptr<pipeline::Shared>& shared, std::string change) {
    // The closure holds its own copies of app, shared and change, which keeps Shared alive until
    // the queued save runs.
    auto started = settings_saves(*app)->start([app, shared, change] {
        // The snapshot is copied under the lock, and the guard goes at the end of this statement,
        // so the file is written without holding the settings lock.
        const config::Settings snapshot = *util::lock_or_die(shared->settings, "settings");
        if (auto saved = snapshot.save(settings_file(*shared)); !saved) tell_unsaved(app, change, saved.error());
    });
    // The change is live already, so the user is told only that it will not outlast this run.
    if (!started) tell_unsaved(app, change, started.error());
}

}  // namespace

// Joins the outer message and the cause chain; for example, an outer "could not write" with cause
// "disk full" gives "could not write (disk full)".
std::string unsaved_in_words(const util::Error& error) {
    std::string words = error.outer();
    if (const util::Error* cause = error.cause()) words += " (" + cause->chain() + ")";
    return words;
}

util::Result<void> SettingsSaves::start(std::function<void()> save) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(save));
    // A worker that is already draining will reach this save, so no second worker is started.
    if (draining_) return {};
    // Started under the lock: no other save can be queued behind one whose worker failed.
    auto started = util::spawn("settings-save", [self = shared_from_this()] { self->drain(); });
    if (!started) {
        queue_.clear();  // nothing was draining, so it held only this save
        return started.error();
    }
    draining_ = true;
    return {};
}

// Runs one save at a time outside the lock, so start can queue more saves while a file is being
// written. draining_ is cleared and waiters are woken in the same locked step that finds the queue
// empty, so any save queued after that step starts a new worker.
void SettingsSaves::drain() {
    for (;;) {
        std::function<void()> save;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                draining_ = false;
                idle_.notify_all();
                return;
            }
            save = std::move(queue_.front());
            queue_.pop_front();
        }
        // A save that throws is logged and the loop goes on, so one bad save does not stop the
        // ones queued behind it.
        if (auto ran = util::catch_boundary("a settings save", save); !ran)
            log::error(kTarget, "{}", ran.error().chain());
    }
}

// Returns false if saves are still queued or running when the timeout ends.
bool SettingsSaves::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return !draining_ && queue_.empty(); });
}

std::shared_ptr<SettingsSaves> settings_saves(platform::Shell& app) {
    if (auto existing = app.try_state<SettingsSaves>()) return existing;
    app.manage(std::make_shared<SettingsSaves>());
    return app.state<SettingsSaves>();
}

void save_settings(const platform::AppHandle& app, std::shared_ptr<engines::Managed> managed, config::Settings settings,
                   std::function<void(util::Result<void>)> done) {
    // A code that is not valid is replaced by "auto" before the record is queued.
    if (!config::is_valid_language(settings.language)) settings.language = "auto";
    // On success, done is called from the save worker's thread.
    auto started = settings_saves(*app)->start([app, managed, settings = std::move(settings), done]() mutable {
        done(save_then_apply(app, *managed, std::move(settings)));
    });
    if (!started) {
        log::warn(kTarget, "a change in the settings window was not saved: {}", started.error().chain());
        // When no worker can start, done is called on the caller's thread with the error.
        done(util::Error("Your change was not saved: " + started.error().outer() + ".", started.error()));
    }
}

void set_translate_mode(const platform::AppHandle& app, engines::Managed& managed, bool on) {
    // The flag is stored before reload_asr runs.
    managed.shared->translate_mode.store(on);
    engines::reload_asr(app, managed);
    app->emit(events::TRANSLATE_MODE, on);
}

// Returns the new paused state. The flag is flipped under the lock, and the device is copied out
// so that arm and disarm run without holding it.
bool toggle_pause(const platform::AppHandle& app, engines::Managed& managed) {
    bool paused = false;
    std::string device;
    {
        auto settings = util::lock_or_die(managed.shared->settings, "settings");
        settings->paused = !settings->paused;
        paused = settings->paused;
        device = settings->input_device;
    }
    if (const audio::Recorder* recorder = audio::recorder()) {
        if (paused) {
            recorder->disarm();
        } else {
            recorder->arm(device);
        }
    }
    app->emit(events::SETTINGS_CHANGED, nullptr);
    save_live(app, managed.shared, paused ? "Dictation is paused" : "Dictation is on again");
    return paused;
}

// The effective model is compared before and after the language change, so the engine reloads only
// when the new language selects a different model.
void pick_language(const platform::AppHandle& app, engines::Managed& managed, const std::string& code) {
    bool model_changed = false;
    {
        auto settings = util::lock_or_die(managed.shared->settings, "settings");
        const std::string before = settings->effective_whisper_model();
        settings->language = code;
        model_changed = settings->effective_whisper_model() != before;
    }
    if (model_changed) engines::reload_asr(app, managed);
    app->emit(events::SETTINGS_CHANGED, nullptr);
    save_live(app, managed.shared, "The dictation language is now " + language_name(code));
}

// The notification is shown on its own thread so the caller is not held up. A failure is only
// logged.
void notify_user(const platform::AppHandle& app, std::string title, std::string body) {
    auto started = util::spawn("notify", [app, title, body] {
        if (auto shown = app->notify(title, body); !shown)
            log::warn(kTarget, "could not show the notification \"{}\": {}", title, shown.error().chain());
    });
    if (!started) log::warn(kTarget, "could not show the notification \"{}\": {}", title, started.error().chain());
}

void reload_ai(const platform::AppHandle& app) { engines::reload_llm(app); }

bool Downloads::begin(const std::string& id) {
    std::lock_guard lock(mutex_);
    // The second member of insert's result is false when the id is already present, so a second
    // begin for the same id fails.
    return active_.insert(id).second;
}

void Downloads::end(const std::string& id) {
    std::lock_guard lock(mutex_);
    active_.erase(id);
}

bool Downloads::running(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return active_.count(id) != 0;
}

Downloads::Claim::Claim(std::shared_ptr<Downloads> downloads, std::string id)
    : downloads_(std::move(downloads)), id_(std::move(id)) {}

void Downloads::Claim::release() {
    // call_once turns later calls into no-ops, so the id is ended at most once however often
    // release is called.
    std::call_once(released_, [this] { downloads_->end(id_); });
}

util::Result<void> delete_model(const platform::AppHandle& app, const config::DataDirProvider& data_dir,
                                const std::string& id) {
    // Deleting is refused while the id is downloading.
    if (downloads_of(*app)->running(id))
        return util::Error("model " + id + " is being downloaded; try again when the download has ended");
    if (auto deleted = models::delete_model(engines::models_dir(data_dir), id); !deleted) return deleted;
    log_deletion(*app, id);
    app->emit(events::MODELS_CHANGED, nullptr);
    return {};
}

ProgressEmitter::ProgressEmitter(platform::AppHandle app, std::string id, std::shared_ptr<util::Clock> clock)
    : app_(std::move(app)), id_(std::move(id)), clock_(std::move(clock)), last_(clock_->now()) {}

// Emits at most once per PROGRESS_INTERVAL, but always when downloaded equals total, so the final
// figure always goes out. last_ starts at construction, so even the first report waits a full
// interval unless the download is already complete.
void ProgressEmitter::operator()(std::uint64_t downloaded, std::uint64_t total) {
    const auto now = clock_->now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
    if (downloaded != total && elapsed < PROGRESS_INTERVAL) return;
    last_ = now;
    util::Json payload = util::Json::object();
    payload["id"] = id_;
    payload["downloaded"] = downloaded;
    payload["total"] = total;
    app_->emit(events::MODEL_DOWNLOAD_PROGRESS, payload);
}

util::Result<void> download_model_files(const ModelDownloader& download, std::string_view base_url,
                                        const std::filesystem::path& dir, const models::ModelSpec& entry,
                                        const platform::AppHandle& app, const std::string& id,
                                        std::shared_ptr<util::Clock> clock) {
    ProgressEmitter progress(app, id, std::move(clock));
    // For Parakeet models the companion files come first and report no progress. TRY returns at
    // the first failure, so the main file is never fetched after a failed companion.
    if (entry.kind == models::ModelKind::Parakeet) {
        for (const auto& companion : models::PARAKEET_COMPANIONS)
            TRY(download(base_url, dir, companion, [](std::uint64_t, std::uint64_t) {}));
    }
    TRY(download(base_url, dir, entry, [&progress](std::uint64_t d, std::uint64_t t) { progress(d, t); }));
    return {};
}

util::Result<void> download_model(const platform::AppHandle& app, std::shared_ptr<engines::Managed> managed,
                                  const std::string& id, ModelDownloader download, std::shared_ptr<util::Clock> clock,
                                  std::function<void(util::Result<void>)> done) {
    const models::ModelSpec* entry = models::spec(id);
    if (entry == nullptr) return util::Error("unknown model " + id);
    auto downloads = downloads_of(*app);
    // Fails without starting a thread if the id is already claimed.
    if (!downloads->begin(id)) return util::Error("model " + id + " is already being downloaded");
    // Ends the id however the thread ends, or when it never starts.
    auto claim = std::make_shared<Downloads::Claim>(downloads, id);

    // Copied out here so the thread captures plain values by [=] rather than reading shared state
    // later.
    const std::string base_url = managed->shared->config.model_base_url;
    const std::filesystem::path models_folder = engines::models_dir(managed->shared->services.data_dir);
    auto started = util::spawn("model-download", [=] {
        const util::Result<void> result = util::catch_boundary("the model download", [&] {
            return download_model_files(download, base_url, models_folder, *entry, app, id, clock);
        });
        // The id is released before the outcome goes out, so the caller may download it again at once.
        claim->release();
        if (!result) {
            log::warn(kTarget, "download of model {} failed: {}", id, result.error().chain());
            // MODELS_CHANGED goes out on failure as well as on success.
            app->emit(events::MODELS_CHANGED, nullptr);
            return done(util::Error(models::download_failure_in_words(result.error()), result.error()));
        }
        app->emit(events::MODELS_CHANGED, nullptr);
        // The model in use arrived (a new user's first model): load it now, not at the next start.
        const engines::ReloadsAfterDownload reloads =
            engines::reloads_after_download(*managed->shared, managed->caps.tier, *entry);
        if (reloads.asr) engines::reload_asr(app, *managed);
        if (reloads.llm) engines::reload_llm(app);
        done(util::ok());
    });
    // When the thread cannot start, done is never called; the error comes back through the return
    // value instead.
    if (!started) return started.error();
    return {};
}

}  // namespace corvane::actions
