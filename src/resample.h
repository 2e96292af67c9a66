#pragma once

#include "util/result.h"

#include <cstdint>
#include <span>
#include <vector>

// Conversions from what a microphone delivers (interleaved frames at the device's rate) to what
// the speech engines and the voice-activity detector read: mono samples at 16 kHz.
namespace corvane::resample {

inline constexpr std::uint32_t OUTPUT_RATE = 16000;

// Averages every complete interleaved frame into one mono sample; a trailing incomplete frame
// is dropped. With fewer than two channels the input is returned as it is. Real-time safe apart
// from the one allocation of the result.
std::vector<float> downmix(std::span<const float> samples, std::uint16_t channels);

// `downmix` into `out`, which must hold at least samples.size() / channels floats (all of
// them for fewer than 2 channels); returns the number of mono samples written. Never allocates,
// so the audio callback can use it. Pure.
std::size_t downmix_into(std::span<const float> samples, std::uint16_t channels, std::span<float> out);

// Resamples mono audio at `rate` Hz to 16 kHz with a 128-tap, 128-phase windowed-sinc filter.
// The output is aligned with the input (the filter's delay is removed) and holds
// round(n * 16000 / rate) samples. Input already at 16 kHz is returned unchanged.
util::Result<std::vector<float>> to_16k_mono(std::span<const float> samples, std::uint32_t rate);

}  // namespace corvane::resample
