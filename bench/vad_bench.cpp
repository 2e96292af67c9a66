// Voice-activity detection: trimming a minute of audio runs the model once per 32 ms chunk, one
// chunk after the other on one thread; the goal is 400 times real time (60 s in 150 ms or less).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "vad.h"

namespace {

const std::filesystem::path kFixtures = CORVANE_FIXTURE_DIR;

// A minute of the speech clip over and over: speech and pauses, as in a long dictation.
std::vector<float> one_minute() {
    const auto clip = corvane::test::read_f32_samples(kFixtures / "speech.f32");
    std::vector<float> audio;
    audio.reserve(60 * 16000);
    while (!clip.empty() && audio.size() < 60 * 16000) {
        audio.insert(audio.end(), clip.begin(), clip.end());
    }
    audio.resize(60 * 16000);
    return audio;
}

void BM_VadTrimOneMinute(benchmark::State& state) {
    auto vad = corvane::vad::Vad::create();
    if (!vad) {
        state.SkipWithError(vad.error().chain().c_str());
        return;
    }
    const auto audio = one_minute();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto trimmed = vad->trim(audio);
        if (!trimmed) {
            state.SkipWithError(trimmed.error().chain().c_str());
            break;
        }
        benchmark::DoNotOptimize(trimmed);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double runs = static_cast<double>(state.iterations());
    const double chunks = static_cast<double>((audio.size() + 511) / 512);
    state.counters["x_realtime"] = 60.0 * runs / seconds;
    state.counters["us_per_chunk"] = seconds / runs / chunks * 1e6;
}
BENCHMARK(BM_VadTrimOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The watcher's path: 100 ms of audio per push, judged chunk by chunk.
void BM_EndOfSpeechPush100ms(benchmark::State& state) {
    auto vad = corvane::vad::Vad::create();
    if (!vad) {
        state.SkipWithError(vad.error().chain().c_str());
        return;
    }
    corvane::vad::EndOfSpeech eos(std::move(*vad));
    const std::vector<float> piece(1600, 0.0f);  // silence: never ends, runs on forever
    for (auto _ : state) {
        auto ended = eos.push(piece);
        benchmark::DoNotOptimize(ended);
    }
}
BENCHMARK(BM_EndOfSpeechPush100ms)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
