/*
 * Brings the application up and takes it down. setup_app reads settings, stats and corrections
 * from the data folder, probes the machine and registers the shared pipeline state and the command
 * services with the shell. It then starts the pipeline, hotkey and engine-loading threads in that
 * order. The hotkey thread sends its events over a channel whose receiving end the pipeline thread
 * owns, and the key tracker it feeds is also published through hotkey::TRACKER, where
 * default_services reads modifier state. After the shell's loop returns, run waits briefly for
 * workers and ends the process with _exit, so static destructors never run.
 */
#include "lib.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "actions.h"
#include "app_ui.h"
#include "audio.h"
#include "config.h"
#include "crashes/consent.h"
#include "crashes/crashes.h"
#include "crashes/reporter.h"
#include "events.h"
#include "hotwords.h"
#include "init_logging.h"
#include "stats.h"
#include "tray.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/thread.h"
#include "vad.h"
#include "window_specs.h"

namespace corvane {

namespace {

constexpr const char* kTarget = "corvane_lib";

// The process-wide Silero detector.
class SileroTrimmer final : public pipeline::SpeechTrimmer {
public:
    // A failed vad::shared() passes its error through. Each trim holds the shared detector's lock
    // for its whole run, so trims from different threads take turns on one detector.
    util::Result<std::optional<std::vector<float>>> trim(std::span<const float> samples) override {
        auto detector = vad::shared();
        if (!detector) return detector.error();
        auto vad = (*detector)->lock();
        if (!vad) return util::Error("vad lock poisoned");
        return (*vad)->trim(samples);
    }
};

class SileroEndOfSpeech final : public pipeline::EndOfSpeechDetector {
public:
    // Each instance wraps a Vad of its own, made by make_end_of_speech, not the process-wide
    // detector the trimmer uses.
    explicit SileroEndOfSpeech(vad::Vad vad) : detector_(std::move(vad)) {}
    util::Result<bool> push(std::span<const float> samples) override { return detector_.push(samples); }

private:
    vad::EndOfSpeech detector_;
};

std::string engine_tag(const config::Settings& settings) {
    // Any engine other than ParakeetEn counts as Whisper, e.g. "whisper/" followed by the
    // effective model id; the result becomes a crash-report scope tag.
    if (settings.engine == config::Engine::ParakeetEn) return "parakeet_en";
    return "whisper/" + settings.effective_whisper_model();
}

// Starts a thread of start-up; a thread that cannot be started ends start-up with that error.
util::Result<void> start_thread(const char* name, std::function<void()> body, util::ThreadKind kind) {
    TRY(util::spawn(name, std::move(body), kind));
    return {};
}

// The speech-engine loader reading the models folder of `data_folder`.
engines::AsrLoader engines_in(const config::DataDirProvider& data_folder) {
    // The provider is captured by value and handed to models_dir at each load, so the models
    // folder is worked out afresh every time.
    return [data_folder](bool parakeet, const std::string& model_id) {
        return engines::load_engine_from(engines::models_dir(data_folder), parakeet, model_id);
    };
}

bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload keeps an unreadable path from throwing; an error counts as a missing
    // file.
    return std::filesystem::exists(path, ec) && !ec;
}

// First run, or a permission is missing: the settings window opens. The permission status is
// not asked for when there are no saved settings yet.
void first_run_check(platform::Shell& app, const AppServices& services, const std::filesystem::path& data_dir) {
    if (!file_exists(data_dir / "settings.json")) {
        tray::show_settings(app);
        return;
    }
    // An unset permissions_ready counts as every permission granted.
    if (services.permissions_ready && !services.permissions_ready()) tray::show_settings(app);
}

}  // namespace

platform::WindowSpec main_window_spec() { return window_specs::main_window(); }

platform::ShellHooks app_hooks(AppServices services) {
    platform::ShellHooks hooks;
    hooks.windows = {main_window_spec()};
    // The services are moved into the setup hook, which owns them from then on.
    hooks.setup = [services = std::move(services)](platform::Shell& app) { return setup_app(app, services); };
    hooks.on_window_event = hide_on_close;
    hooks.on_command = commands::dispatch_command;
    return hooks;
}

util::Result<void> setup_app(platform::Shell& app, const AppServices& services) {
    // shared_from_this requires the shell to be owned by a shared_ptr already.
    const platform::AppHandle handle = app.shared_from_this();
    const config::DataDirProvider data_folder =
        services.data_dir ? services.data_dir : config::DataDirProvider(config::data_dir);
    const std::filesystem::path data_dir = data_folder();

    // There is no Dock on this desktop: the windows keep out of the task bar on their own.
    const config::AppConfig app_config = config::AppConfig::load_first(config::AppConfig::candidates()).config;
    const std::string sentry_dsn = app_config.sentry_dsn;

    // set_aside, when present, is reported to the user at the end of setup.
    config::Settings::Loaded loaded = config::Settings::load_checked(data_dir / "settings.json");
    config::Settings settings = std::move(loaded.settings);
    stats::Stats stats = stats::Stats::load(data_dir / "stats.json");

    capability::Capabilities caps = services.probe ? services.probe() : capability::probe();
    log::info(kTarget, "capability probe: {}", capability::summary(caps));
    crashes::reporter::set_scope_tags(std::string(capability::to_string(caps.tier)), engine_tag(settings));

    hotwords::CorrectionTracker corrections = hotwords::CorrectionTracker::load(data_dir / hotwords::CORRECTIONS_FILE);

    pipeline::Services pipeline_services =
        services.pipeline_services ? services.pipeline_services() : pipeline::Services{};
    pipeline_services.data_dir = data_folder;
    if (!pipeline_services.notify) {
        // A weak pointer keeps the pipeline's services from holding the shell alive; once the
        // shell is gone, notices are dropped.
        std::weak_ptr<platform::Shell> weak = handle;
        pipeline_services.notify = [weak](const std::string& title, const std::string& body) {
            if (auto shell = weak.lock()) actions::notify_user(shell, title, body);
        };
    }
    auto shared =
        std::make_shared<pipeline::Shared>(app_config, settings, std::move(stats), std::move(pipeline_services));
    // Managed is registered before the loader thread starts, because load_engines_at_start fetches
    // it with app->state<Managed>().
    app.manage(std::make_shared<Managed>(std::move(caps), shared,
                                         services.asr_loader ? services.asr_loader : engines_in(data_folder),
                                         std::move(corrections)));
    commands::Services command_services = services.commands;
    if (!command_services.input_devices && services.audio) {
        command_services.input_devices = [audio = services.audio] { return audio::input_devices(*audio); };
    }
    app.manage(std::make_shared<commands::Services>(command_services.with_defaults()));

    // A tray that cannot be built ends setup with its error, before any thread is started.
    if (auto tray = tray::build(handle); !tray) return tray;

    if (services.bind_key_actions_dispatch) services.bind_key_actions_dispatch(handle);

    overlay::build_window(app);
    app.manage(std::make_shared<overlay::Indicator>());
    app_ui::observe_engines(handle);

    auto level_emitter = overlay::spawn_level_emitter(handle, shared);
    if (!level_emitter) return level_emitter.error();

    // The sink is mutable because the emitter's send is called on the captured copy. State events
    // reach both the level emitter and the UI; all other events reach the UI only.
    pipeline::EventSink sink = [handle, level_emitter = *level_emitter](const pipeline::Event& event) mutable {
        if (event.kind == pipeline::Event::Kind::State) level_emitter.send(event.state);
        app_ui::on_pipeline_event(handle, event);
    };

    const audio::Recorder* recorder = audio::recorder();
    // Without an audio backend, the recorder stays what audio::recorder() returned. When
    // init_recorder fails, that is logged and the same fallback applies; a null recorder means no
    // pipeline thread and no arming.
    if (services.audio) {
        auto started = audio::init_recorder(services.audio);
        if (started) {
            recorder = *started;
        } else {
            log::error(kTarget, "microphone unavailable: {}", started.error().chain());
        }
    }

    hotkey::SharedTracker tracker;
    {
        // The tracker takes the three hotkeys from the live settings; the settings lock is
        // released at the brace, before the tracker is published and threads start.
        auto live = util::lock_or_die(shared->settings, "settings");
        tracker = std::make_shared<util::Guarded<hotkey::KeyTracker>>(std::in_place, live->ptt_hotkey,
                                                                      live->toggle_hotkey, live->command_hotkey);
    }
    hotkey::TRACKER.set(tracker);

    auto [sender, receiver] = util::channel<hotkey::HotkeyEvent>();
    if (recorder != nullptr) {
        auto started = start_thread(
            "pipeline",
            [shared, recorder = *recorder,
             receiver = std::make_shared<util::Receiver<hotkey::HotkeyEvent>>(std::move(receiver)),
             sink] { pipeline::run(shared, recorder, std::move(*receiver), sink); },
            util::ThreadKind::Service);
        if (!started) return started;
    }
    auto listening = start_thread(
        "hotkeys",
        [listen = services.listen_hotkeys, tracker, sender = std::move(sender)]() mutable {
            // With no listen_hotkeys, the thread returns at once and its sender is destroyed.
            if (listen) listen(tracker, std::move(sender));
        },
        util::ThreadKind::Service);
    if (!listening) return listening;

    if (recorder != nullptr) {
        auto live = util::lock_or_die(shared->settings, "settings");
        // The microphone is armed only after both threads have started, and not at all while the
        // settings say paused.
        if (!live->paused) recorder->arm(live->input_device);
    }

    crashes::consent::spawn_consent_scan(handle, sentry_dsn, data_folder);

    // The loader runs as a Worker, so quitting waits for it up to QUIT_WAIT.
    if (auto loading = start_thread(
            "", [handle] { load_engines_at_start(handle); }, util::ThreadKind::Worker);
        !loading) {
        return loading;
    }

    first_run_check(app, services, data_dir);
    if (loaded.set_aside) {
        // Told once, now: the log alone would leave the user to find out at the next dictation.
        const config::Notice notice = config::set_aside_notice(*loaded.set_aside);
        actions::notify_user(handle, notice.title, notice.body);
    }
    return {};
}

void hide_on_close(platform::Window& window, platform::WindowEvent& event) {
    if (event.kind() != platform::WindowEventKind::CloseRequested) return;
    // Close is prevented before the hide, so a failed hide still leaves the window open rather
    // than closed.
    event.prevent_close();
    util::ignore(window.hide(), "a window that cannot hide stays open; the user can close it again");
}

void load_engines_at_start(const platform::AppHandle& app) {
    app_ui::refresh_tray(app);
    // Registered by setup_app before this thread was started.
    auto managed = app->state<Managed>();
    engines::reload_asr(app, *managed);
    engines::reload_llm(app);
}

int run_app(const std::shared_ptr<platform::Shell>& shell, AppServices services) {
    return shell->run(app_hooks(std::move(services)));
}

void end_process(int code) {
    // The log writes through without buffering; only the C streams may still hold bytes.
    std::fflush(nullptr);
    ::_exit(code);
}

void serve_crash_reporter_if_asked(int argc, char** argv) {
    // A result of -1 means this process is not the reporter copy.
    if (crashes::reporter::server_fd_from_args(argc, argv) == -1) return;
    const crashes::ClientGuard crash_client = crashes::init_sentry_at(crashes::pending_dir());
    crashes::reporter::HubStore store;
    // In this copy `start` serves until the app ends and ends the process itself.
    [[maybe_unused]] const auto never_returns = crashes::reporter::start(argc, argv, store);
    // Reached only if start returns after all; the reporter copy then ends with code 1.
    end_process(1);
}

util::Result<void> start_crash_reporting(int argc, char** argv) {
    // Both live as long as the process: the client's guard, and the store the reporter was given.
    static const crashes::ClientGuard crash_client = crashes::init_sentry_at(crashes::pending_dir());
    static crashes::reporter::HubStore store;
    TRY(crashes::reporter::start(argc, argv, store));
    return util::ok();
}

void start_log(const util::Result<void>& crash_reporter) {
    init_logging::init_logging(config::data_dir());
    // Only the outer message of the error is logged.
    if (!crash_reporter) {
        log::warn(kTarget,
                  "crash reporter unavailable: {} — native crash minidumps disabled; fatal programming "
                  "errors are still captured in-process",
                  crash_reporter.error().outer());
    }
}

void run(std::shared_ptr<platform::Shell> shell, AppServices services) {
    // at_quit is copied out before services is moved into run_app.
    const std::function<void()> at_quit = services.at_quit;
    const int code = run_app(shell, std::move(services));
    // Workers that are still saving or answering get a moment to finish; services run on.
    if (!util::wait_idle(std::chrono::steady_clock::now() + QUIT_WAIT)) {
        log::warn(kTarget, "quitting with {} worker thread(s) still running", util::running_workers());
    }
    if (at_quit) at_quit();
    end_process(code);
}

int run(int argc, char** argv) {
    serve_crash_reporter_if_asked(argc, argv);
    start_log(start_crash_reporting(argc, argv));
    // This overload has no shell, so after crash reporting and the log it always logs this error
    // and returns 1.
    log::error(kTarget, "no desktop shell is available in this build");
    return 1;
}

pipeline::Services default_services(std::shared_ptr<inject::TextDelivery> delivery,
                                    std::shared_ptr<platform::Desktop> frontmost) {
    pipeline::Services services;
    services.delivery = std::move(delivery);
    services.frontmost = std::move(frontmost);
    services.trimmer = std::make_shared<SileroTrimmer>();
    // A detector is created at each call, so a creation failure surfaces at the first use, not
    // here.
    services.make_end_of_speech = []() -> util::Result<std::unique_ptr<pipeline::EndOfSpeechDetector>> {
        auto vad = vad::Vad::create();
        if (!vad) return vad.error();
        return std::unique_ptr<pipeline::EndOfSpeechDetector>(
            std::make_unique<SileroEndOfSpeech>(std::move(vad).value()));
    };
    // nullopt (unknown, not false) when no tracker has been published yet or its lock fails.
    services.any_modifier_down = []() -> std::optional<bool> {
        const auto* tracker = hotkey::TRACKER.get();
        if (tracker == nullptr) return std::nullopt;
        auto guard = (*tracker)->lock();
        if (!guard) return std::nullopt;
        return (*guard)->any_modifier_down();
    };
    // The no-op deleter lets the shared_ptr refer to the process-wide system clock without ever
    // deleting it.
    services.clock = std::shared_ptr<util::Clock>(&util::system_clock(), [](util::Clock*) {});
    return services;
}

}  // namespace corvane
