/*
 * Sends the messages that ALSA and JACK print into the application's log at debug level. It
 * installs one formatting callback for ALSA's error handler and one for both of JACK's message
 * functions. Each callback strips the trailing line ends before logging.
 */
#include "platform/linux/audio_library_log.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "util/log.h"

namespace corvane::platform {

namespace {

constexpr const char* kTarget = "corvane_lib::audio";

// The libraries end their messages with newlines or spaces. These are stripped so that each one
// becomes a single log line.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void alsa_message(const char* file, int line, const char* function, int err, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // The text is cut at 1023 bytes and the longer rest is dropped. The null file and function
    // names are shown as "?".
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log::debug(kTarget, "ALSA {}:{} ({}): {}{}", file != nullptr ? file : "?", line,
               function != nullptr ? function : "?", trimmed(text),
               err != 0 ? fmt::format(" ({})", snd_strerror(err)) : std::string());
}

void jack_message(const char* message) { log::debug(kTarget, "JACK: {}", trimmed(message != nullptr ? message : "")); }

}  // namespace

void route_audio_library_messages_to_log() {
    snd_lib_error_set_handler(&alsa_message);
    jack_set_error_function(&jack_message);
    jack_set_info_function(&jack_message);
}

}  // namespace corvane::platform
