#include "lib.h"

#ifdef CORVANE_GTK_SHELL
#include <cstdio>

#include "config.h"
#include "crashes/reporter.h"
#include "inject.h"
#include "listener.h"
#include "permissions.h"
#include "platform/linux/audio_library_log.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/portaudio_backend.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/x11_services.h"
#include "tray.h"
#include "util/log.h"

namespace {

using namespace corvane;
using platform::linux_session::SingleInstance;

// The Linux desktop's implementations of what start-up takes from the platform: PortAudio for
// the microphone; X11 for global keys, text delivery, the focused application and permissions.
AppServices linux_services(std::shared_ptr<SingleInstance> instance) {
    AppServices services;
    services.audio = platform::linux_audio::PortAudioBackend::create();

    auto x11 = platform::linux_x11::x11_services();
    std::shared_ptr<platform::Desktop> desktop = x11.desktop;
    auto delivery = std::make_shared<inject::Injector>(x11.delivery);
    services.pipeline_services = [delivery, desktop] { return default_services(delivery, desktop); };
    services.listen_hotkeys = [tap = x11.key_tap](hotkey::SharedTracker tracker,
                                                  util::Sender<hotkey::HotkeyEvent> events) {
        listener::run(*tap, tracker, events);
    };
    services.permissions_ready = [desktop] { return permissions::status(*desktop).ready; };
    services.commands.permission_status = [desktop] { return util::Json(permissions::status(*desktop).to_json()); };
    services.commands.request_permission = [desktop](const std::string& which) {
        permissions::request(which, *desktop);
    };
    services.at_quit = [hand_over = x11.hand_over_clipboard] { hand_over(std::chrono::seconds(1)); };
    services.bind_main_dispatch = [instance](const platform::AppHandle& app) {
        std::weak_ptr<platform::Shell> shell = app;
        if (instance) {
            instance->on_activate([shell] {
                auto alive = shell.lock();
                if (!alive) return;
                log::info("corvane_lib", "another launch asked for the settings window");
                tray::show_settings(*alive);
            });
        }
        (void)inject::MAIN_DISPATCH.set(inject::MainDispatch{
            [shell](std::function<void()> task) -> util::Result<void> {
                auto alive = shell.lock();
                if (!alive) return util::Error("the application is quitting");
                return alive->post(std::move(task));
            },
            [shell] {
                auto alive = shell.lock();
                return alive && alive->is_main_thread();
            }});
    };
    return services;
}

// One Corvane per user session: a later launch asks the running one for its settings window
// and ends with status 0. The crash reporter's copy of the executable is no launch.
std::shared_ptr<SingleInstance> claim_instance(int argc, char** argv) {
    if (crashes::reporter::server_fd_from_args(argc, argv) != -1) return nullptr;
    std::shared_ptr<SingleInstance> instance = SingleInstance::claim(std::string(config::BUNDLE_ID), config::data_dir());
    if (instance->role() == SingleInstance::Role::Secondary) {
        std::printf("Corvane is already running: it was asked to show its settings window.\n");
        end_process(0);
    }
    return instance;
}

}  // namespace

int main(int argc, char** argv) {
    auto instance = claim_instance(argc, argv);
    // Before PortAudio first probes its host APIs, so their complaints reach the log instead.
    corvane::platform::route_audio_library_messages_to_log();
    auto shell = corvane::platform::gtk::create_gtk_shell();
    if (!shell) {
        std::fprintf(stderr, "corvane: %s\n", shell.error().outer().c_str());
        return 1;
    }
    corvane::run(argc, argv, std::move(shell).value(), linux_services(instance));
}
#else
int main(int argc, char** argv) { return corvane::run(argc, argv); }
#endif
