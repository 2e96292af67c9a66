// The speech engine and the local language model against the raw library calls they wrap, on
// the tiny fixture models and the same input: the ratio (engine / raw) shows what our layer
// costs on top of the library; the goal is 1.05 or less.
#include <benchmark/benchmark.h>
#include <llama/llama.h>
#include <whisper/whisper.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "asr/whisper.h"
#include "llm/local.h"
#include "support/busy_threads.h"
#include "support/fixtures.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the two measured calls in turn, swapping which goes first on every iteration so that
// neither always profits from the other's warm caches.
template <typename A, typename B>
void run_alternating(bool& engine_first, const A& run_engine, const B& run_raw) {
    // Both calls run back to back on the calling thread; only their order changes between
    // iterations.
    if (engine_first) {
        run_engine();
        run_raw();
    } else {
        run_raw();
        run_engine();
    }
    // Flipped after every pair, so over an even number of iterations each side goes first equally
    // often.
    engine_first = !engine_first;
}
const std::filesystem::path kFixtures = CORVANE_FIXTURE_DIR;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reports the engine's time per iteration, the raw call's, and their ratio. Engine and raw
// calls alternate, so both see the same machine state.
struct Comparison {
    double engine = 0;
    double raw = 0;
    void report(benchmark::State& state) const {
        // The totals are sums of per-iteration seconds; dividing by iterations and multiplying by
        // 1e3 gives milliseconds, e.g. 2.1 s over 20 iterations reads as 105 ms.
        const double n = static_cast<double>(state.iterations());
        state.counters["engine_ms"] = engine / n * 1e3;
        state.counters["raw_ms"] = raw / n * 1e3;
        // Avoids dividing by zero when no raw time accrued, e.g. when the first iteration stopped
        // the loop; 0.105 s against 0.100 s gives 1.05.
        state.counters["ratio"] = raw > 0 ? engine / raw : 0;
    }
};

// Loads the model twice, once through WhisperEngine and once as a bare whisper.cpp context with
// its own state, then times both on the fixture speech.
void BM_WhisperTranscribeVsRaw(benchmark::State& state, const std::filesystem::path& model) {
    using namespace corvane::asr::whisper;
    auto engine = WhisperEngine::load(model);
    if (!engine) {
        state.SkipWithError(engine.error().chain().c_str());
        return;
    }
    whisper_context_params cparams = whisper_context_default_params();
    // Flash attention is set explicitly on the raw context rather than left at the library
    // default.
    cparams.flash_attn = true;
    std::unique_ptr<whisper_context, decltype(&whisper_free)> ctx{
        whisper_init_from_file_with_params_no_state(model.c_str(), cparams), whisper_free};
    std::unique_ptr<whisper_state, decltype(&whisper_free_state)> wstate{whisper_init_state(ctx.get()),
                                                                         whisper_free_state};
    const auto speech = corvane::test::read_f32_samples(kFixtures / "speech.f32");
    // The raw call's parameters are built by make_params from the same language, prompt and flag
    // that the engine's transcribe call receives, plus thread_count().
    const Request request{"en", "", false, thread_count()};
    const whisper_full_params params = make_params(request);

    Comparison cmp;
    bool engine_first = true;
    for (auto _ : state) {
        // Starts as an error, so an iteration whose lambda never assigned it counts as failed at
        // the check below.
        corvane::util::Result<corvane::asr::Transcript> transcript = corvane::util::Error("not run");
        int code = -1;
        double engine_time = 0;
        double raw_time = 0;
        const auto run_engine = [&] {
            const auto start = Clock::now();
            transcript = (*engine)->transcribe(speech, "en", "", false);
            engine_time = seconds_since(start);
        };
        const auto run_raw = [&] {
            const auto start = Clock::now();
            code = whisper_full_with_state(ctx.get(), wstate.get(), params, speech.data(),
                                           static_cast<int>(speech.size()));
            raw_time = seconds_since(start);
        };
        run_alternating(engine_first, run_engine, run_raw);
        // Either side failing stops the loop; a nonzero return from whisper_full_with_state counts
        // as the raw failure.
        if (!transcript || code != 0) {
            state.SkipWithError("transcription failed");
            break;
        }
        cmp.engine += engine_time;
        cmp.raw += raw_time;
        // Manual time records only the engine's duration as the benchmark's own figure; the raw
        // duration appears only in the counters.
        state.SetIterationTime(engine_time);
    }
    cmp.report(state);
    const double speech_seconds = static_cast<double>(speech.size()) / 16000.0;
    // Seconds per iteration over seconds of speech: 76,800 samples are 4.8 s at 16 kHz, and 12 s
    // of engine time over 20 iterations is 0.6 s each, giving 0.125.
    state.counters["engine_s_per_speech_s"] = cmp.engine / static_cast<double>(state.iterations()) / speech_seconds;
    state.counters["raw_s_per_speech_s"] = cmp.raw / static_cast<double>(state.iterations()) / speech_seconds;
    state.counters["load1"] = corvane::bench::load_average();
}

// The tiny fixture, then models of the published shapes (random weights cost what real ones do):
// the catalogue-size tiny fixture, and base, small and large-v3-turbo from $CORVANE_BENCH_MODELS
// when they are there (made by tests/fixtures/make_whisper_model.py; see bench/asr_load_bench.cpp).
// These give the README's table of what the models cost without a GPU: run them on a quiet machine.
const bool kWhisperModelsRegistered = [] {
    // The small fixture is always registered; MinTime(2.0) lets the library pick its iteration
    // count, unlike the fixed counts below.
    benchmark::RegisterBenchmark("WhisperTranscribeVsRaw/fixture", BM_WhisperTranscribeVsRaw,
                                 kFixtures / "whisper-tiny.bin")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
    const char* dir = std::getenv("CORVANE_BENCH_MODELS");
    struct Shape {
        const char* id;
        std::filesystem::path path;
        int iterations;
    };
    // With the variable unset this is an empty path, so models / "base.bin" would name a file in
    // the working directory; the dir check below keeps such a file out.
    const std::filesystem::path models = dir != nullptr ? dir : "";
    for (const Shape& shape : {Shape{"tiny", kFixtures / "whisper-tiny-catalogue-size.bin", 6},
                               Shape{"base", models / "base.bin", 4}, Shape{"small", models / "small.bin", 2},
                               Shape{"large-v3-turbo", models / "large-v3-turbo.bin", 2}}) {
        // Skips any absent model file, and every shape but tiny when CORVANE_BENCH_MODELS is
        // unset.
        if (!std::filesystem::exists(shape.path) || (dir == nullptr && std::string(shape.id) != "tiny")) continue;
        benchmark::RegisterBenchmark((std::string("WhisperTranscribeVsRaw/") + shape.id).c_str(),
                                     BM_WhisperTranscribeVsRaw, shape.path)
            ->Iterations(shape.iterations)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    // The value only forces the lambda to run during static initialisation, before main, so the
    // registrations exist when benchmarks are run.
    return true;
}();

// The raw loop: chat template, tokenizer, context, batch and sampler as llama.cpp offers them,
// producing the same tokens as the engine for this ordinary text, without our layer.
std::string raw_completion(llama_model* model, const std::string& system, const std::string& user, std::uint32_t n_ctx,
                           std::uint32_t max_tokens) {
    const llama_chat_message messages[] = {{"system", system.c_str()}, {"user", user.c_str()}};
    // The template is written into a 1024-byte buffer, then the string is cut to the length
    // llama_chat_apply_template reports.
    std::string text(1024, '\0');
    text.resize(static_cast<std::size_t>(llama_chat_apply_template(
        llama_model_chat_template(model, nullptr), messages, 2, true, text.data(), static_cast<int>(text.size()))));
    // Sized with a margin over the text's byte count, then shrunk to the number of tokens
    // llama_tokenize wrote; the two true flags add special tokens and parse special markers in the
    // text.
    std::vector<llama_token> prompt(text.size() + 8);
    prompt.resize(static_cast<std::size_t>(llama_tokenize(llama_model_get_vocab(model), text.data(),
                                                          static_cast<int>(text.size()), prompt.data(),
                                                          static_cast<int>(prompt.size()), true, true)));
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = n_ctx;
    // With n_batch equal to n_ctx the whole prompt fits the single decode below.
    cparams.n_batch = n_ctx;
    llama_context* ctx = llama_init_from_model(model, cparams);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    llama_batch batch = llama_batch_init(static_cast<std::int32_t>(n_ctx), 0, 1);
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        batch.token[i] = prompt[i];
        batch.pos[i] = static_cast<llama_pos>(i);
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        // Only the last prompt token requests logits, so the first sample reads index
        // prompt.size() − 1 and each later one reads index 0 of a one-token batch.
        batch.logits[i] = i + 1 == prompt.size();
    }
    batch.n_tokens = static_cast<std::int32_t>(prompt.size());
    llama_decode(ctx, batch);
    llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(sampler, llama_sampler_init_temp(0.2f));
    llama_sampler_chain_add(sampler, llama_sampler_init_top_p(0.9f, 1));
    // Temperature 0.2, top-p 0.9 and the fixed seed 42 make the sampled text repeatable, which the
    // text comparison in the benchmark relies on.
    llama_sampler_chain_add(sampler, llama_sampler_init_dist(42));
    std::string out;
    llama_pos pos = static_cast<llama_pos>(prompt.size());
    char piece[256];
    for (std::uint32_t i = 0; i < max_tokens; ++i) {
        const llama_token token = llama_sampler_sample(sampler, ctx, batch.n_tokens - 1);
        // An end-of-generation token ends the loop early, so the output can hold fewer than
        // max_tokens pieces.
        if (llama_vocab_is_eog(vocab, token)) break;
        const int n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
        out.append(piece, static_cast<std::size_t>(std::max(n, 0)));
        batch.n_tokens = 1;
        batch.token[0] = token;
        // Positions continue from the prompt length, e.g. a 30-token prompt puts the first
        // generated token at position 30.
        batch.pos[0] = pos++;
        batch.n_seq_id[0] = 1;
        batch.seq_id[0][0] = 0;
        batch.logits[0] = 1;
        llama_decode(ctx, batch);
    }
    // Sampler, batch and context are freed on every call; the model stays owned by the caller.
    llama_sampler_free(sampler);
    llama_batch_free(batch);
    llama_free(ctx);
    return out;
}

// Compares LocalLlm::complete with raw_completion on the same model file, texts, context size of
// 512 and token limit, stopping if their outputs differ.
void BM_LocalLlmCompleteVsRaw(benchmark::State& state) {
    using namespace corvane::llm::local;
    using corvane::llm::Completion;
    namespace util = corvane::util;
    // The token limit comes from the registered arguments, 16 or 128.
    const auto max_tokens = static_cast<std::uint32_t>(state.range(0));
    const std::string system = "You clean up dictations.";
    const std::string user = "so um what time is the meeting tomorrow";
    auto llm = LocalLlm::load(kFixtures / "llama-tiny.gguf", 512);
    if (!llm) {
        state.SkipWithError(llm.error().chain().c_str());
        return;
    }
    // The raw loop loads its own copy of the model instead of sharing the engine's.
    std::unique_ptr<llama_model, decltype(&llama_model_free)> model{
        llama_model_load_from_file((kFixtures / "llama-tiny.gguf").c_str(), llama_model_default_params()),
        llama_model_free};
    if (!model) {
        state.SkipWithError("cannot prepare the raw loop");
        return;
    }

    Comparison cmp;
    bool engine_first = true;
    for (auto _ : state) {
        util::Result<Completion> completion = util::Error("not run");
        std::string raw;
        double engine_time = 0;
        double raw_time = 0;
        const auto run_engine = [&] {
            const auto start = Clock::now();
            // A default-constructed stop_token has no stop state, so this completion cannot be
            // cancelled from outside.
            completion = (*llm)->complete(system, user, max_tokens, std::stop_token{});
            engine_time = seconds_since(start);
        };
        const auto run_raw = [&] {
            const auto start = Clock::now();
            raw = raw_completion(model.get(), system, user, 512, max_tokens);
            raw_time = seconds_since(start);
        };
        run_alternating(engine_first, run_engine, run_raw);
        if (!completion) {
            state.SkipWithError(completion.error().chain().c_str());
            break;
        }
        // The raw bytes pass through lossy_utf8 before comparison; any mismatch stops the run,
        // since the timing ratio only holds for identical output.
        if (completion->text != corvane::util::lossy_utf8(raw)) {
            state.SkipWithError("the engine and the raw loop produced different text");
            break;
        }
        cmp.engine += engine_time;
        cmp.raw += raw_time;
        state.SetIterationTime(engine_time);
    }
    cmp.report(state);
}
// With manual time, MinTime(2.0) keeps each token limit running until at least 2 s of engine time
// has been recorded.
BENCHMARK(BM_LocalLlmCompleteVsRaw)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
