// Recognition as the application runs it, on a quiet and on a busy machine, with models of the real
// shapes: the Whisper engine (threads: the processors online, at most 8) transcribes the 4.8 s
// speech clip while 0, 4 or 8 other threads keep processors busy: inside this process (apart:0), or
// in another program in a session of its own (apart:1), as a build started from a terminal is
// (with autogroup scheduling the kernel shares the processors between sessions first). The
// figures to compare are the loaded runs against the quiet one of the same model, in the same
// run; "load1" is the machine's
// load average when the figure was taken (other programs' work included); "fair_share_floor" the
// slowdown against the quiet run that sharing the processors fairly imposes by itself: with 8
// recognition threads and 8 busy ones on 8 processors each gets half of one, so 2.0 is the best any
// build can reach there. "others" is the mean number of other programs' threads that wanted a
// processor meanwhile (0 on a quiet machine, the busy program's own with apart:1; beside someone's
// build the floor is higher than printed).
//
// Models: "tiny" is the fixture whisper-tiny-catalogue-size.bin (the real tiny shape). The others
// are read, when present, from $CORVANE_BENCH_MODELS/<id>.bin, made by the fixture generator:
//   tests/fixtures/make_whisper_model.py "$CORVANE_BENCH_MODELS/base.bin" --shape base
// (base 148 MB, small 488 MB, large-v3-turbo 1.6 GB: keep them outside the source tree). Models
// larger than base are measured on the quiet machine only.
//
// "s_per_speech_s" is seconds of recognition per second of speech. whisper.cpp encodes a whole
// 30 s window whatever the length, so it falls for longer dictations; the rigged models decode
// three tokens, so it leaves out most of the decoding that real speech needs.
#include "asr/whisper.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ml_logging.h"
#include "support/busy_threads.h"
#include "support/fixtures.h"
#include "support/other_load.h"

namespace {

namespace fs = std::filesystem;
using corvane::asr::whisper::WhisperEngine;

using corvane::bench::BusyLoad;
using corvane::bench::fair_share_floor;
using corvane::bench::load_average;
using corvane::bench::OtherLoad;

void BM_Recognition(benchmark::State& state, fs::path model) {
    corvane::ml_logging::route_library_logs();
    auto engine = WhisperEngine::load(model);
    if (!engine) {
        state.SkipWithError(engine.error().chain().c_str());
        return;
    }
    const std::vector<float> speech = corvane::test::read_f32_samples(fs::path(CORVANE_FIXTURE_DIR) / "speech.f32");
    const double speech_seconds = static_cast<double>(speech.size()) / 16000.0;
    if (!(*engine)->transcribe(speech, "en", "", false)) {  // warm-up, outside the figures
        state.SkipWithError("transcription failed");
        return;
    }
    BusyLoad busy(static_cast<int>(state.range(0)), state.range(1) != 0);
    OtherLoad others;
    for (auto _ : state) {
        auto transcript = (*engine)->transcribe(speech, "en", "", false);
        if (!transcript) {
            state.SkipWithError(transcript.error().chain().c_str());
            break;
        }
    }
    state.counters["busy"] = static_cast<double>(state.range(0));
    state.counters["apart"] = static_cast<double>(state.range(1));
    state.counters["threads"] = corvane::asr::whisper::thread_count();
    state.counters["fair_share_floor"] =
        fair_share_floor(corvane::asr::whisper::thread_count(), static_cast<int>(state.range(0)));
    state.counters["load1"] = load_average();
    state.counters["others"] = others.mean();
    // elapsed / (iterations × speech seconds)
    state.counters["s_per_speech_s"] =
        benchmark::Counter(speech_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const bool registered = [] {
    struct Model {
        const char* id;
        bool under_load;
        int iterations;
    };
    const char* dir = std::getenv("CORVANE_BENCH_MODELS");
    for (const Model& m : {Model{"tiny", true, 5}, Model{"base", true, 5}, Model{"small", false, 3},
                           Model{"large-v3-turbo", false, 2}}) {
        fs::path path = std::string(m.id) == "tiny"
                            ? fs::path(CORVANE_FIXTURE_DIR) / "whisper-tiny-catalogue-size.bin"
                            : fs::path(dir != nullptr ? dir : "") / (std::string(m.id) + ".bin");
        if (dir == nullptr && std::string(m.id) != "tiny") continue;
        if (!fs::exists(path)) continue;
        auto* bench = benchmark::RegisterBenchmark((std::string("Recognition/") + m.id).c_str(), BM_Recognition, path);
        bench->ArgNames({"busy", "apart"})->Args({0, 0});
        if (m.under_load) bench->Args({4, 0})->Args({8, 0})->Args({4, 1})->Args({8, 1});
        bench->Iterations(m.iterations)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    return true;
}();

}  // namespace
