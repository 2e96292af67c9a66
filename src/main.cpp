#include "lib.h"

#ifdef CORVANE_GTK_SHELL
#include <cstdio>

#include "audio.h"
#include "config.h"
#include "inject.h"
#include "listener.h"
#include "permissions.h"
#include "platform/linux/audio_library_log.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/portaudio_backend.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/web_environment.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_services.h"
#include "tray.h"
#include "util/log.h"

namespace {

using namespace corvane;
using platform::linux_session::SingleInstance;

// Key actions run on the thread "key-actions", which opens its own X connections: never on the
// GTK thread, so a busy window does not hold up a paste. Without that thread they run on the
// delivering thread itself.
void bind_key_actions() {
    auto thread = platform::linux_x11::KeyActionThread::start();
    if (!thread) {
        log::warn("corvane_lib", "key actions run on the delivering thread: {}", thread.error().chain());
        return;
    }
    const bool bound = inject::MAIN_DISPATCH.set(
        inject::MainDispatch{[thread = *thread](std::function<void()> task) { return thread->post(std::move(task)); },
                             [thread = *thread] { return thread->is_own_thread(); }});
    // Setup runs once; should a second binding ever come, the first one stands and this says so.
    if (!bound) log::warn("corvane_lib", "the key actions' thread was bound already; the first binding stands");
}

// The Linux desktop's implementations of what start-up takes from the platform: PortAudio for
// the microphone; X11 for global keys, text delivery, the focused application and permissions.
AppServices linux_services(std::shared_ptr<SingleInstance> instance) {
    AppServices services;
    services.audio = platform::linux_audio::PortAudioBackend::create();

    auto x11 = platform::linux_x11::x11_services();
    std::shared_ptr<platform::Desktop> desktop = x11.desktop;
    inject::Services parts;
    parts.open_clipboard = x11.open_clipboard;
    parts.make_synth = x11.make_synth;
    parts.desktop = desktop;
    auto delivery = std::make_shared<inject::Injector>(std::move(parts));
    services.pipeline_services = [delivery, desktop] { return default_services(delivery, desktop); };
    services.listen_hotkeys = [tap = x11.key_tap](hotkey::SharedTracker tracker,
                                                  util::Sender<hotkey::HotkeyEvent> events) {
        listener::run(*tap, tracker, events);
    };
    services.permissions_ready = [desktop] { return permissions::status(*desktop).ready; };
    services.commands.permission_status = [desktop] {
        return util::Json(permissions::status(*desktop, audio::microphone_problem()).to_json());
    };
    services.commands.request_permission = [desktop](const std::string& which) {
        permissions::request(which, *desktop);
    };
    services.at_quit = [delivery, hand_over = x11.hand_over_clipboard] {
        delivery->finish_pending();  // the user's clipboard, not a dictation, goes to the manager
        hand_over(std::chrono::seconds(1));
    };
    services.bind_key_actions_dispatch = [instance](const platform::AppHandle& app) {
        if (instance) {
            instance->on_activate([shell = std::weak_ptr<platform::Shell>(app)] {
                auto alive = shell.lock();
                if (!alive) return;
                log::info("corvane_lib", "another launch asked for the settings window");
                tray::show_settings(*alive);
            });
        }
        bind_key_actions();
    };
    return services;
}

// One Corvane per user session: a later launch asks the running one for its settings window and
// ends, saying in one line what came of it (status 0 only when the request was taken). A launch
// that can tell neither way ends too: two instances would both listen to the hotkeys.
std::shared_ptr<SingleInstance> claim_instance() {
    std::shared_ptr<SingleInstance> instance =
        SingleInstance::claim(std::string(config::BUNDLE_ID), config::data_dir());
    switch (instance->role()) {
        case SingleInstance::Role::Primary:
            return instance;
        case SingleInstance::Role::Secondary:
            if (instance->delivered()) {
                std::printf("%s\n", instance->account().c_str());
                end_process(0);
            }
            break;
        case SingleInstance::Role::Undecided:
            break;
    }
    std::fprintf(stderr, "%s\n", instance->account().c_str());
    end_process(1);
}

// What start-up decided before the log existed.
void log_early_decisions(const SingleInstance& instance, const platform::web_environment::Prepared& web) {
    if (instance.hidden_from_launches_without_bus()) {
        log::warn("corvane_lib", "{}", instance.account());
    } else {
        log::info("corvane_lib", "{}", instance.account());
    }
    for (const std::string& note : platform::web_environment::notes(web)) log::warn("corvane_lib", "{}", note);
}

}  // namespace

int main(int argc, char** argv) {
    // The reporter copy branches off before anything touches the display or starts a thread.
    corvane::serve_crash_reporter_if_asked(argc, argv);
    // The environment first, while this is the only thread: a thread that reads the environment
    // while it is written can crash. The claim below starts GLib's bus threads.
    const auto& web = corvane::platform::web_environment::prepare();
    auto instance = claim_instance();
    // This process is the instance: crash reporting, then its log (not before: a later launch
    // must not write into the running instance's log, nor rotate it).
    corvane::start_log(corvane::start_crash_reporting(argc, argv));
    log_early_decisions(*instance, web);
    corvane::platform::linux_x11::init_threads();
    // Before PortAudio first probes its host APIs, so their complaints reach the log instead.
    corvane::platform::route_audio_library_messages_to_log();
    auto shell = corvane::platform::gtk::create_gtk_shell();
    if (!shell) {
        corvane::log::error("corvane_lib", "{}", shell.error().outer());
        corvane::end_process(1);
    }
    // After GTK has opened its display (ours pass its errors on to it), before setup starts the
    // threads that use X.
    corvane::platform::linux_x11::install_error_handlers();
    corvane::run(std::move(shell).value(), linux_services(instance));
}
#else
int main(int argc, char** argv) { return corvane::run(argc, argv); }
#endif
