#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "capability.h"
#include "commands.h"
#include "engines.h"
#include "hotkey.h"
#include "overlay.h"
#include "pipeline.h"
#include "platform/audio_backend.h"
#include "platform/shell.h"
#include "util/channel.h"

// The program's start-up: the log, the application shell with its hooks, the setup hook that
// brings every part to life in order, the event sink, and quitting.
namespace corvane {

using engines::Managed;

// What start-up takes from the platform. `main` fills it with the desktop's implementations;
// tests with fakes. Unset members leave their part out (no microphone, no hotkeys, ...).
struct AppServices {
    // The microphone behind the process-wide recorder.
    std::shared_ptr<platform::AudioBackend> audio;
    // The pipeline's delivery, frontmost application, voice-activity detection and clock.
    std::function<pipeline::Services()> pipeline_services;
    // Body of the thread "hotkeys": listens to global keys for the life of the process, feeding
    // the tracker and sending its events; returns (closing the channel) when it cannot listen.
    std::function<void(hotkey::SharedTracker tracker, util::Sender<hotkey::HotkeyEvent> events)> listen_hotkeys;
    // True when every permission is granted or not required.
    std::function<bool()> permissions_ready;
    // The hardware probe; capability::probe unless replaced.
    std::function<capability::Capabilities()> probe;
    // The speech-engine loader of `Managed`; engines::load_engine unless replaced.
    engines::AsrLoader asr_loader;
    commands::Services commands;
    // The one provider of the data folder: every part of the application asks it, afresh at
    // each call. config::data_dir unless replaced.
    config::DataDirProvider data_dir;
    // Binds the text delivery's hand-off of key actions (`inject::MAIN_DISPATCH`) to the thread
    // that owns the injector's display connection; until then delivery runs its key actions on
    // the calling thread. Never to the shell's main thread: a busy window must not hold up a paste.
    std::function<void(const platform::AppHandle& app)> bind_key_actions_dispatch;
    // Runs once the event loop has ended, just before the process ends (e.g. hands the
    // clipboard over). Must finish within about a second.
    std::function<void()> at_quit;
};

// The settings window as the shell creates it at start-up: hidden, centred, 900 × 640 points,
// at least 760 × 520.
platform::WindowSpec main_window_spec();

// The shell's hooks around `setup_app`, `hide_on_close` and `commands::dispatch_command`.
platform::ShellHooks app_hooks(AppServices services);

// The setup hook: reads the configuration and the user's files, probes the machine, registers
// `Managed`, builds the tray, binds the main-thread hand-off, builds the indicator, starts the
// threads, arms the microphone unless paused, starts the engine loads, and shows the settings
// window on the first run or when a permission is missing. Main thread, once.
util::Result<void> setup_app(platform::Shell& app, const AppServices& services);

// The window-event hook: a close request hides the window instead. Main thread.
void hide_on_close(platform::Window& window, platform::WindowEvent& event);

// Body of the one-shot start-up loader: the first tray status, then both engine reloads.
void load_engines_at_start(const platform::AppHandle& app);

// Runs the application on `shell` until it quits; returns its exit code.
int run_app(const std::shared_ptr<platform::Shell>& shell, AppServices services);

// Flushes the log and ends the process at once with `code`, without running static
// destructors under threads that still run.
[[noreturn]] void end_process(int code);

// The services the application gives the pipeline: Silero for trimming and end-of-speech, the key
// tracker for modifiers, the system clock. Delivery and the frontmost application come from the
// caller. Thread-safe; never fails (a detector that cannot be created fails at its first use).
pipeline::Services default_services(std::shared_ptr<inject::TextDelivery> delivery,
                                    std::shared_ptr<platform::Desktop> frontmost);

// How long quitting waits for worker threads (loaders, downloads, requests) to end.
inline constexpr std::chrono::seconds QUIT_WAIT{2};

// The program's start, in `main`'s order. The environment and the one-instance claim come from
// the platform, the rest from here:

// In the copy of the program started as the native-crash reporter (its switch among the
// arguments): serves as the reporter and ends the process, never returning. Anywhere else it
// returns at once. Touches no display: `main` calls it before anything else.
void serve_crash_reporter_if_asked(int argc, char** argv);

// Crash reporting for the life of the process: the in-process client, then the native-crash
// reporter, a copy of the program. Fails (the app runs on without native reports) when the
// reporter cannot start; `start_log` says so. Main thread, once, before the log.
util::Result<void> start_crash_reporting(int argc, char** argv);

// The log in the data folder, with its first line, then why native crash reports are off, if
// `crash_reporter` failed. Main thread, once.
void start_log(const util::Result<void>& crash_reporter);

// Runs the application on `shell` until it quits, then waits up to QUIT_WAIT for the workers and
// ends the process with the loop's exit code (`end_process`). Main thread, after the steps above.
[[noreturn]] void run(std::shared_ptr<platform::Shell> shell, AppServices services);

// The program without a desktop shell: crash reporting and the log, then an error. Returns 1.
int run(int argc, char** argv);

}  // namespace corvane
