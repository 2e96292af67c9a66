#include "resample.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

std::vector<float> tone(std::size_t n, double rate) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate) +
                                    0.1 * std::sin(2.0 * std::numbers::pi * 3100.0 * i / rate));
    }
    return out;
}

// One recording of 60 s at 48 kHz. The goal is 1000x real time on one core (60 ms for the
// minute): "x_realtime" is seconds of audio per second of work, "x_goal" that figure / 1000.
void BM_To16kMono60s(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const double seconds = 60.0;
    const auto input = tone(static_cast<std::size_t>(seconds * rate), rate);
    for (auto _ : state) {
        auto out = corvane::resample::to_16k_mono(input, rate);
        benchmark::DoNotOptimize(out);
    }
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_goal"] = benchmark::Counter(seconds / 1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_To16kMono60s)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

// One 10 ms stereo buffer at 48 kHz, as the audio callback sees it.
void BM_Downmix10msStereo(benchmark::State& state) {
    const auto input = tone(480 * 2, 48000.0);
    for (auto _ : state) {
        auto out = corvane::resample::downmix(input, 2);
        benchmark::DoNotOptimize(out);
    }
    // Budget of the audio thread per buffer: 10 ms. "x_budget" = how many times it would fit.
    state.counters["x_budget"] = benchmark::Counter(0.010, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Downmix10msStereo)->Unit(benchmark::kNanosecond);

}  // namespace
