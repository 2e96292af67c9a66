#pragma once

#include <span>

namespace corvane::vad {

// The Silero voice-activity model, version 5: the bytes of its ONNX file, built into the program
// (cmake/embed.cmake checks the file's SHA-256 when the build is configured). Inputs "input"
// (float32, batch x samples), "state" (float32, 2 x batch x 128), "sr" (int64 scalar); outputs
// "output" (float32, batch x 1, the speech probability) and "stateN" (the next state).
std::span<const unsigned char> silero_model_bytes();

}  // namespace corvane::vad
