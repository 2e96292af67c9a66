// A microphone stream and nothing else: the stream the application keeps open while armed (the
// default input device at its default configuration, with the application's buffer settings),
// with a callback that does nothing. The application benchmark measures it beside the application
// as the floor that the application's idle cost is compared with. Prints "open" once the stream
// runs, then waits until it is ended by a signal.
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>

#include "platform/linux/portaudio_backend.h"

int main() {
    using namespace corvane::platform;
    auto backend = linux_audio::PortAudioBackend::create();
    const auto device = backend->default_input_device();
    if (!device) {
        std::fprintf(stderr, "no default input device\n");
        return 1;
    }
    const auto config = backend->default_input_config(device->id);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().chain().c_str());
        return 1;
    }
    auto stream = backend->open_input_stream(
        device->id, *config, [](std::span<const float>) {},
        [](const std::string& message) { std::fprintf(stderr, "stream error: %s\n", message.c_str()); });
    if (!stream) {
        std::fprintf(stderr, "%s\n", stream.error().chain().c_str());
        return 1;
    }
    std::printf("open %u Hz %u ch\n", config->sample_rate, config->channels);
    std::fflush(stdout);
    for (;;) pause();
}
