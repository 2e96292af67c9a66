#include "lib.h"

#ifdef CORVANE_GTK_SHELL
#include <cstdio>

#include "platform/linux/audio_library_log.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/portaudio_backend.h"

namespace {

// The Linux desktop's implementations of what start-up takes from the platform.
corvane::AppServices linux_services() {
    corvane::AppServices services;
    services.audio = corvane::platform::linux_audio::PortAudioBackend::create();
    return services;
}

}  // namespace

int main(int argc, char** argv) {
    // Before PortAudio first probes its host APIs, so their complaints reach the log instead.
    corvane::platform::route_audio_library_messages_to_log();
    auto shell = corvane::platform::gtk::create_gtk_shell();
    if (!shell) {
        std::fprintf(stderr, "corvane: %s\n", shell.error().outer().c_str());
        return 1;
    }
    corvane::run(argc, argv, std::move(shell).value(), linux_services());
}
#else
int main(int argc, char** argv) { return corvane::run(argc, argv); }
#endif
