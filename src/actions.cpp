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

// The tray's changes are saved before they take effect: what it shows is what the file holds.
util::Result<void> save_to_file(const config::Settings& settings, const pipeline::Shared& shared) {
    const std::filesystem::path file = settings_file(shared);
    if (auto saved = settings.save(file); !saved) return saved.error().context("cannot save " + file.string());
    return {};
}

std::shared_ptr<Downloads> downloads_of(platform::Shell& app) {
    if (auto existing = app.try_state<Downloads>()) return existing;
    app.manage(std::make_shared<Downloads>());
    return app.state<Downloads>();
}

// One line per deletion; a model in use stays loaded until its next reload, which the line says.
void log_deletion(platform::Shell& app, const std::string& id) {
    auto managed = app.try_state<engines::Managed>();
    if (!managed) {
        log::info(kTarget, "model {} deleted", id);
        return;
    }
    std::string cleanup_model = util::lock_or_die(managed->shared->settings, "settings")->llm_model;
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

}  // namespace

util::Result<void> save_settings(const platform::AppHandle& app, engines::Managed& managed, config::Settings settings) {
    if (!config::is_valid_language(settings.language)) settings.language = "auto";
    pipeline::Shared& shared = *managed.shared;
    if (auto saved = settings.save(settings_file(shared)); !saved) return saved;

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
    if (const audio::Recorder* recorder = audio::recorder(); recorder != nullptr && device_changed && !paused) {
        auto live = util::lock_or_die(shared.settings, "settings");
        recorder->arm(live->input_device);
    }
    if (hotkey::SharedTracker* tracker = hotkey::TRACKER.get()) {
        auto live = util::lock_or_die(shared.settings, "settings");
        auto keys = util::lock_or_die(**tracker, "key tracker");
        keys->set_bindings(live->ptt_hotkey, live->toggle_hotkey, live->command_hotkey);
    }
    if (engine_changed || model_changed) engines::reload_asr(app, managed);
    return {};
}

void set_translate_mode(const platform::AppHandle& app, engines::Managed& managed, bool on) {
    managed.shared->translate_mode.store(on);
    engines::reload_asr(app, managed);
    app->emit(events::TRANSLATE_MODE, on);
}

util::Result<bool> toggle_pause(const platform::AppHandle& app, engines::Managed& managed) {
    pipeline::Shared& shared = *managed.shared;
    bool paused = false;
    {
        auto settings = util::lock_or_die(shared.settings, "settings");
        config::Settings next = *settings;
        next.paused = !next.paused;
        if (auto saved = save_to_file(next, shared); !saved) return saved.error();
        *settings = std::move(next);
        paused = settings->paused;
    }
    if (const audio::Recorder* recorder = audio::recorder()) {
        if (paused) {
            recorder->disarm();
        } else {
            auto settings = util::lock_or_die(shared.settings, "settings");
            recorder->arm(settings->input_device);
        }
    }
    app->emit(events::SETTINGS_CHANGED, nullptr);
    return paused;
}

util::Result<void> pick_language(const platform::AppHandle& app, engines::Managed& managed, const std::string& code) {
    bool model_changed = false;
    {
        auto settings = util::lock_or_die(managed.shared->settings, "settings");
        config::Settings next = *settings;
        next.language = code;
        if (auto saved = save_to_file(next, *managed.shared); !saved) return saved;
        model_changed = next.effective_whisper_model() != settings->effective_whisper_model();
        *settings = std::move(next);
    }
    if (model_changed) engines::reload_asr(app, managed);
    app->emit(events::SETTINGS_CHANGED, nullptr);
    return {};
}

void reload_ai(const platform::AppHandle& app) { engines::reload_llm(app); }

bool Downloads::begin(const std::string& id) {
    std::lock_guard lock(mutex_);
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

util::Result<void> delete_model(const platform::AppHandle& app, const config::DataDirProvider& data_dir,
                                const std::string& id) {
    if (downloads_of(*app)->running(id))
        return util::Error("model " + id + " is being downloaded; try again when the download has ended");
    if (auto deleted = models::delete_model(engines::models_dir(data_dir), id); !deleted) return deleted;
    log_deletion(*app, id);
    app->emit(events::MODELS_CHANGED, nullptr);
    return {};
}

ProgressEmitter::ProgressEmitter(platform::AppHandle app, std::string id, std::shared_ptr<util::Clock> clock)
    : app_(std::move(app)), id_(std::move(id)), clock_(std::move(clock)), last_(clock_->now()) {}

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
    if (entry.kind == models::ModelKind::Parakeet) {
        for (const auto& companion : models::PARAKEET_COMPANIONS) {
            auto fetched = download(base_url, dir, companion, [](std::uint64_t, std::uint64_t) {});
            if (!fetched) return fetched.error();
        }
    }
    auto fetched = download(base_url, dir, entry, [&progress](std::uint64_t d, std::uint64_t t) { progress(d, t); });
    if (!fetched) return fetched.error();
    return {};
}

util::Result<void> download_model(const platform::AppHandle& app, std::shared_ptr<engines::Managed> managed,
                                  const std::string& id, ModelDownloader download, std::shared_ptr<util::Clock> clock,
                                  std::function<void(util::Result<void>)> done) {
    const models::ModelSpec* entry = models::spec(id);
    if (entry == nullptr) return util::Error("unknown model " + id);
    auto downloads = downloads_of(*app);
    if (!downloads->begin(id)) return util::Error("model " + id + " is already being downloaded");

    const std::string base_url = managed->shared->config.model_base_url;
    const std::filesystem::path models_folder = engines::models_dir(managed->shared->services.data_dir);
    auto started = util::spawn("model-download", [=] {
        // The id is released before the outcome goes out, so the caller may download it again at once.
        util::Result<void> result = util::Error("the download worker ended unexpectedly");
        try {
            result = download_model_files(download, base_url, models_folder, *entry, app, id, clock);
        } catch (const std::exception& e) {
            downloads->end(id);
            done(util::Error(std::string("the download worker failed: ") + e.what()));
            throw;
        }
        downloads->end(id);
        if (!result) {
            log::warn("corvane_lib::actions", "download of model {} failed: {}", id, result.error().chain());
            return done(result.error());
        }
        app->emit(events::MODELS_CHANGED, nullptr);
        // The model in use arrived (a new user's first model): load it now, not at the next start.
        const engines::ReloadsAfterDownload reloads =
            engines::reloads_after_download(*managed->shared, managed->caps.tier, *entry);
        if (reloads.asr) engines::reload_asr(app, *managed);
        if (reloads.llm) engines::reload_llm(app);
        done(util::ok());
    });
    if (!started) {
        downloads->end(id);
        return started.error();
    }
    return {};
}

}  // namespace corvane::actions
