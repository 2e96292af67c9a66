// The raw library calls that the speech and language-model engines are built on, on the tiny
// fixture models: later engine code can be compared with these figures. The models are tiny, so
// the numbers measure the libraries' fixed costs per call, not recognition speed on real models.
#include "ml_logging.h"

#include <benchmark/benchmark.h>
#include <llama/llama.h>
#include <whisper/whisper.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include "support/fixtures.h"

namespace {

const std::filesystem::path kFixtures = CORVANE_FIXTURE_DIR;

// whisper_full_with_state on the 4.8 s speech clip, greedy, as the Whisper engine calls it
// (argument: threads).
void BM_WhisperFullWithState(benchmark::State& state) {
    corvane::ml_logging::route_library_logs();
    whisper_context_params cparams = whisper_context_default_params();
    cparams.flash_attn = true;
    std::unique_ptr<whisper_context, decltype(&whisper_free)> ctx{
        whisper_init_from_file_with_params_no_state((kFixtures / "whisper-tiny.bin").c_str(), cparams), whisper_free};
    if (!ctx) {
        state.SkipWithError("cannot load whisper-tiny.bin");
        return;
    }
    std::unique_ptr<whisper_state, decltype(&whisper_free_state)> wstate{whisper_init_state(ctx.get()),
                                                                         whisper_free_state};
    const std::vector<float> speech = corvane::test::read_f32_samples(kFixtures / "speech.f32");
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = static_cast<int>(state.range(0));
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.language = "en";
    for (auto _ : state) {
        if (whisper_full_with_state(ctx.get(), wstate.get(), params, speech.data(), static_cast<int>(speech.size())) !=
            0) {
            state.SkipWithError("whisper_full_with_state failed");
            break;
        }
    }
    state.counters["audio_s"] = static_cast<double>(speech.size()) / 16000.0;
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(speech.size()) / 16000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WhisperFullWithState)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One llama_decode of a single token after a one-token prompt: the per-token cost of generation
// (argument: threads).
void BM_LlamaDecodeStep(benchmark::State& state) {
    corvane::ml_logging::route_library_logs();
    llama_backend_init();
    std::unique_ptr<llama_model, decltype(&llama_model_free)> model{
        llama_model_load_from_file((kFixtures / "llama-tiny.gguf").c_str(), llama_model_default_params()),
        llama_model_free};
    if (!model) {
        state.SkipWithError("cannot load llama-tiny.gguf");
        return;
    }
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = 512;
    cparams.n_batch = 512;
    cparams.n_threads = static_cast<int32_t>(state.range(0));
    cparams.n_threads_batch = cparams.n_threads;
    std::unique_ptr<llama_context, decltype(&llama_free)> ctx{llama_init_from_model(model.get(), cparams), llama_free};
    const llama_vocab* vocab = llama_model_get_vocab(model.get());

    llama_token bos = llama_vocab_bos(vocab);
    llama_decode(ctx.get(), llama_batch_get_one(&bos, 1));
    llama_memory_t memory = llama_get_memory(ctx.get());
    llama_token token = bos;
    for (auto _ : state) {
        // Always decode at position 1, so every iteration does the same work.
        llama_memory_seq_rm(memory, 0, 1, -1);
        llama_batch batch = llama_batch_get_one(&token, 1);
        if (llama_decode(ctx.get(), batch) != 0) {
            state.SkipWithError("llama_decode failed");
            break;
        }
    }
    ctx.reset();
    model.reset();
    llama_backend_free();
}
BENCHMARK(BM_LlamaDecodeStep)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
