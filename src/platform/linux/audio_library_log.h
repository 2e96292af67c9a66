#pragma once

// PortAudio's host APIs probe ALSA and JACK when the microphone is opened, and those libraries
// print their complaints (missing cards, no JACK server) straight to standard error. This
// routes ALSA's error handler and JACK's error and info functions into the log at debug level,
// target "corvane_lib::audio". Call once, before the audio system is first used.
namespace corvane::platform {

void route_audio_library_messages_to_log();

}  // namespace corvane::platform
