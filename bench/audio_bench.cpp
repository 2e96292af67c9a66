// The audio callback runs on the platform's real-time thread: its time is reported as a
// fraction of the buffer it handles (512 frames at 48 kHz = 10.67 ms). Recorder::stop on a long
// recording is dominated by the resampling to 16 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <mutex>

#include "audio.h"
#include "support/bench_mic.h"

namespace corvane::audio {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kFrames = 512;
constexpr double kBufferSeconds = static_cast<double>(kFrames) / kRate;

std::vector<float> speech_like_buffer() {
    std::vector<float> buffer(kFrames * kChannels);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return buffer;
}

void report_fraction(benchmark::State& state) {
    // elapsed / (iterations × buffer duration): the share of the real-time budget used.
    state.counters["fraction_of_buffer"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBufferSeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_callback(benchmark::State& state, bool recording) {
    auto shared = std::make_shared<util::Guarded<Shared>>(Shared(preroll_samples(kRate), kRate));
    auto live_feed = make_live_feed();
    auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
    (*shared->lock())->recording = recording;
    InputHandler handler(shared, live_feed, level, kRate, kChannels);
    const std::vector<float> buffer = speech_like_buffer();
    std::size_t n = 0;
    for (auto _ : state) {
        handler.on_input_data(buffer);
        if (++n % 64 == 0) {  // the capture thread's part: spare blocks, a bounded recording
            state.PauseTiming();
            auto guard = shared->lock();
            SampleBlocks& samples = (*guard)->samples;
            if (n % 20000 == 0) SampleBlocks recorded = samples.take_blocks();  // about 3.5 minutes of audio
            std::vector<std::vector<float>> fresh = fresh_blocks(samples.spares_missing());
            samples.refill(fresh);
            state.ResumeTiming();
        }
    }
    report_fraction(state);
}

void BM_CallbackWhileRecording(benchmark::State& state) { run_callback(state, true); }
void BM_CallbackWhileArmed(benchmark::State& state) { run_callback(state, false); }
BENCHMARK(BM_CallbackWhileRecording);
BENCHMARK(BM_CallbackWhileArmed);

void BM_StopTenMinuteRecording(benchmark::State& state) {
    auto backend = std::make_shared<bench::BenchMic>(kRate, kChannels);
    Recorder recorder = Recorder::spawn(backend, Recorder::Options{std::chrono::minutes(5), nullptr});
    recorder.arm("");
    recorder.sync();
    const std::vector<float> buffer = speech_like_buffer();
    const std::size_t buffers = static_cast<std::size_t>(600.0 / kBufferSeconds);
    for (auto _ : state) {
        state.PauseTiming();
        recorder.start("");
        recorder.sync();
        for (std::size_t i = 0; i < buffers; ++i) backend->feed(buffer);
        recorder.take_live_feed();
        state.ResumeTiming();
        auto capture = recorder.stop();
        if (!capture) state.SkipWithError(capture.error().chain().c_str());
        benchmark::DoNotOptimize(capture);
    }
    state.counters["audio_seconds"] = 600;
}
BENCHMARK(BM_StopTenMinuteRecording)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvane::audio
