// The local language model on a quiet and on a busy machine, and what a clean-up costs with models
// of the published shapes.
//
// DecodeStep/<model>/busy:<n>/apart:<0|1>: one llama_decode of a single token (one token of the
// answer), with llama.cpp's default thread count (as the application runs it) while 0, 4 or 8 other
// threads keep processors busy: inside this process (apart:0), or in another program in a session
// of its own (apart:1), as a build started from a terminal is: with autogroup scheduling the kernel
// shares the processors between sessions first. PromptEval/<model>/busy:<n>/apart:<0|1>: the clean-up prompt evaluated
// in one batch, as every clean-up begins. Compare the loaded runs with the quiet one of the same model, in the same
// run.
//   "fair_share_floor": the slowdown against the quiet run that sharing the processors fairly
//     imposes by itself (the same in asr_load_bench): a loaded figure can approach it, never beat it.
//   "load1": the load average at the figure; "others": the mean number of other programs' threads
//     that wanted a processor meanwhile (0 on a quiet machine, the busy program's own with apart:1;
//     beside someone's build the floor is higher than printed).
// "tiny" is the fixture llama-tiny.gguf: its step is so small that the wait at every graph node is
// the whole cost, the worst case for a team of threads of which one is preempted. The tier-B shape
// (below) does hundreds of times more work between two waits.
//
// Answer/<model>/busy:<n>: the answer's one-token steps after the clean-up prompt, as a clean-up
// writes them ("ms_per_token"). Each step reads the prompt's cache as well, so it costs more than
// DecodeStep's step at position 1, most of all on a busy machine.
//
// Cleanup/<model>/busy:<n>: one clean-up as the application does it: a fresh context of the tier's
// size, the clean-up prompt evaluated in one batch, then the answer token by token. "total_s" is to
// be read against the clean-up time limit (pipeline::CLEANUP_LIMIT). The tier-B shape is measured
// with 0, 4 and 8 busy threads, the tier-A one on a quiet machine only.
//
// The threads of llama.cpp and whisper.cpp sleep at once at the barrier after every graph node
// (the passive OpenMP wait policy that src/ml_threads.cpp gives every program). DecodeStep is how
// that choice was measured; GOMP_SPINCOUNT=<rounds> or OMP_WAIT_POLICY=active in this program's
// environment replaces the policy for a comparison. What was measured:
// - A short spin first (GOMP_SPINCOUNT) pays only on an idle machine, where the barriers of a small
//   graph end within microseconds: there a wake-up at every graph node makes a decode step of the
//   small test model (68 nodes) about 1 ms against 0.08 ms with 1000 rounds of spinning. Beside
//   other busy programs, though, 1000 to 3000 rounds made the same step up to several times slower
//   than sleeping at once (8 ms and more against 1.2 to 2.9 ms with 8 busy threads), and a busy
//   machine is where a dictation waits. A step of a 3-billion-parameter model has 874 nodes: at
//   about 14 microseconds a wake-up, some 12 ms of its 130 ms on a quiet machine.
// - Short turns on the processor for the team (sched_setattr's runtime of 0.1 ms, inherited by the
//   threads a thread starts), with 8 busy threads, made a decode step of the small model faster in
//   most runs (by up to a third) and that of the 3-billion-parameter model by 0 to 17%, but its
//   304-token prompt 5 to 20% slower, so a clean-up gained nothing. Short turns for the answer's
//   steps alone, the prompt keeping the default, made a whole clean-up beside 8 busy threads only
//   about 5% faster, and nothing beside 4.
// - Fewer barriers did not help either: runs of small row-wise nodes done by one thread with one
//   barrier after the run (16% fewer barriers per step) made a quiet step a little faster but a
//   busy one no faster. The team meets far more often than the scheduler preempts one of its
//   threads, and each preemption stalls the others for its whole length however few the meetings
//   are.
//
// Models of the published shapes are read, when present, from $CORVANE_BENCH_MODELS/<catalogue id>.gguf
// (4.7 and 2.0 GB: keep them outside the source tree), made by
//   build/tests/make_shaped_gguf "$CORVANE_BENCH_MODELS/qwen2.5-7b-instruct-q4_k_m.gguf" qwen2.5-7b-q4_k_m
//   build/tests/make_shaped_gguf "$CORVANE_BENCH_MODELS/llama-3.2-3b-instruct-q4_k_m.gguf" llama-3.2-3b-q4_k_m
// Both get Cleanup; the tier-B one also DecodeStep, PromptEval and Answer (about fifteen minutes). The
// made-up vocabulary cannot tokenize real text, so prompts and answers are token ids of the lengths
// a real tokenizer gives (about four characters a token): the clean-up system prompt with a 60-word
// dictation, and an answer as long as the dictation.
#include "engines.h"
#include "llm/llm.h"
#include "pipeline.h"

#include <benchmark/benchmark.h>
#include <llama/llama.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ml_logging.h"
#include "support/busy_threads.h"
#include "support/other_load.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using corvane::bench::BusyLoad;
using corvane::bench::fair_share_floor;
using corvane::bench::load_average;
using corvane::bench::OtherLoad;

using ModelPtr = std::unique_ptr<llama_model, decltype(&llama_model_free)>;
using ContextPtr = std::unique_ptr<llama_context, decltype(&llama_free)>;

ModelPtr load(const fs::path& path) {
    corvane::ml_logging::route_library_logs();
    llama_backend_init();
    return ModelPtr(llama_model_load_from_file(path.c_str(), llama_model_default_params()), llama_model_free);
}

// The model, or null with the benchmark marked as skipped.
ModelPtr load_or_skip(benchmark::State& state, const fs::path& path) {
    ModelPtr model = load(path);
    if (!model) state.SkipWithError("cannot load the model");
    return model;
}

ContextPtr new_context(llama_model* model, std::uint32_t n_ctx) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = n_ctx;
    params.n_batch = n_ctx;
    return ContextPtr(llama_init_from_model(model, params), llama_free);
}

constexpr int kDictationWords = 60;

// Token ids standing for the clean-up prompt of a 60-word dictation, as long as a real tokenizer
// makes it.
std::vector<llama_token> cleanup_prompt(const llama_model* model) {
    const std::size_t prompt_chars =
        corvane::llm::system_prompt(corvane::llm::LlmTask::Cleanup{"en"}).size() + kDictationWords * 6;
    const int n_prompt = static_cast<int>(prompt_chars / 4) + 15;  // + the chat template's markup
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::vector<llama_token> prompt(static_cast<std::size_t>(n_prompt));
    for (int i = 0; i < n_prompt; ++i) prompt[static_cast<std::size_t>(i)] = 300 + (i * 7919) % (n_vocab - 300);
    return prompt;
}

void put_load_counters(benchmark::State& state, int threads, OtherLoad& others) {
    const int busy = static_cast<int>(state.range(0));
    state.counters["busy"] = busy;
    state.counters["apart"] = static_cast<double>(state.range(1));
    state.counters["threads"] = threads;
    state.counters["fair_share_floor"] = fair_share_floor(threads, busy);
    state.counters["load1"] = load_average();
    state.counters["others"] = others.mean();
}

void BM_DecodeStep(benchmark::State& state, fs::path path) {
    ModelPtr model = load_or_skip(state, path);
    if (!model) return;
    ContextPtr ctx = new_context(model.get(), 512);
    llama_token token = llama_vocab_bos(llama_model_get_vocab(model.get()));
    llama_decode(ctx.get(), llama_batch_get_one(&token, 1));  // the threads start outside the figures
    llama_memory_t memory = llama_get_memory(ctx.get());
    BusyLoad busy(static_cast<int>(state.range(0)), state.range(1) != 0);
    OtherLoad others;
    for (auto _ : state) {
        llama_memory_seq_rm(memory, 0, 1, -1);  // always position 1: every step does the same work
        if (llama_decode(ctx.get(), llama_batch_get_one(&token, 1)) != 0) {
            state.SkipWithError("llama_decode failed");
            break;
        }
    }
    put_load_counters(state, llama_n_threads(ctx.get()), others);
}

void BM_PromptEval(benchmark::State& state, fs::path path, std::uint32_t n_ctx) {
    ModelPtr model = load_or_skip(state, path);
    if (!model) return;
    ContextPtr ctx = new_context(model.get(), n_ctx);
    std::vector<llama_token> prompt = cleanup_prompt(model.get());
    const auto n_prompt = static_cast<std::int32_t>(prompt.size());
    llama_memory_t memory = llama_get_memory(ctx.get());
    llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), 8));  // the threads start outside the figures
    BusyLoad busy(static_cast<int>(state.range(0)), state.range(1) != 0);
    OtherLoad others;
    for (auto _ : state) {
        llama_memory_clear(memory, true);
        if (llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), n_prompt)) != 0) {
            state.SkipWithError("llama_decode failed");
            break;
        }
    }
    state.counters["prompt_tokens"] = n_prompt;
    put_load_counters(state, llama_n_threads_batch(ctx.get()), others);
}

// An answer as long as the dictation: about 1.3 tokens a word.
constexpr int kAnswerTokens = kDictationWords * 4 / 3;

// Writes an answer of kAnswerTokens one-token steps after the prompt, whose last token is `last`;
// false when llama.cpp failed. The made-up vocabulary has no text to sample, so each next token is
// an id standing for one.
bool write_answer(llama_context* ctx, llama_token last) {
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(ctx)));
    llama_token token = last;
    for (int i = 0; i < kAnswerTokens; ++i) {
        if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) return false;
        token = 300 + (token * 31 + 7) % (n_vocab - 300);
    }
    return true;
}

void BM_Answer(benchmark::State& state, fs::path path, std::uint32_t n_ctx) {
    ModelPtr model = load_or_skip(state, path);
    if (!model) return;
    ContextPtr ctx = new_context(model.get(), n_ctx);
    std::vector<llama_token> prompt = cleanup_prompt(model.get());
    const auto n_prompt = static_cast<std::int32_t>(prompt.size());
    if (!ctx || llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), n_prompt)) != 0) {
        state.SkipWithError("prompt decode failed");
        return;
    }
    llama_memory_t memory = llama_get_memory(ctx.get());
    BusyLoad busy(static_cast<int>(state.range(0)), state.range(1) != 0);
    OtherLoad others;
    double answer_s = 0;
    for (auto _ : state) {
        llama_memory_seq_rm(memory, 0, n_prompt, -1);  // every answer starts right after the prompt
        const auto start = Clock::now();
        if (!write_answer(ctx.get(), prompt.back())) {
            state.SkipWithError("llama_decode failed");
            return;
        }
        answer_s += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["ms_per_token"] = answer_s * 1e3 / (static_cast<double>(state.iterations()) * kAnswerTokens);
    put_load_counters(state, llama_n_threads(ctx.get()), others);
}

void BM_Cleanup(benchmark::State& state, fs::path path, std::uint32_t n_ctx) {
    ModelPtr model = load_or_skip(state, path);
    if (!model) return;
    std::vector<llama_token> prompt = cleanup_prompt(model.get());
    const int n_prompt = static_cast<int>(prompt.size());
    const int n_answer = kAnswerTokens;

    BusyLoad busy(static_cast<int>(state.range(0)), state.range(1) != 0);
    OtherLoad others;
    double prompt_s = 0, answer_s = 0, context_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ContextPtr ctx = new_context(model.get(), n_ctx);
        const auto t1 = Clock::now();
        if (!ctx || llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), n_prompt)) != 0) {
            state.SkipWithError("prompt decode failed");
            break;
        }
        const auto t2 = Clock::now();
        if (!write_answer(ctx.get(), prompt.back())) {
            state.SkipWithError("decode failed");
            break;
        }
        const auto t3 = Clock::now();
        context_s += std::chrono::duration<double>(t1 - t0).count();
        prompt_s += std::chrono::duration<double>(t2 - t1).count();
        answer_s += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["prompt_tokens"] = n_prompt;
    state.counters["answer_tokens"] = n_answer;
    state.counters["context_s"] = context_s / n;
    state.counters["prompt_s"] = prompt_s / n;
    state.counters["answer_tok_per_s"] = n_answer / (answer_s / n);
    state.counters["total_s"] = (context_s + prompt_s + answer_s) / n;
    state.counters["limit_s"] = std::chrono::duration<double>(corvane::pipeline::CLEANUP_LIMIT).count();
    put_load_counters(state, llama_context_default_params().n_threads, others);
}

benchmark::internal::Benchmark* under_load(benchmark::internal::Benchmark* b) {
    return b->ArgNames({"busy", "apart"})
        ->Args({0, 0})
        ->Args({4, 0})
        ->Args({8, 0})
        ->Args({4, 1})
        ->Args({8, 1})
        ->UseRealTime();
}

const bool registered = [] {
    const fs::path tiny = fs::path(CORVANE_FIXTURE_DIR) / "llama-tiny.gguf";
    under_load(benchmark::RegisterBenchmark("DecodeStep/tiny", BM_DecodeStep, tiny))
        ->MinTime(2.0)
        ->Unit(benchmark::kMillisecond);
    under_load(benchmark::RegisterBenchmark("PromptEval/tiny", BM_PromptEval, tiny, 512u))
        ->MinTime(2.0)
        ->Unit(benchmark::kMillisecond);

    const char* dir = std::getenv("CORVANE_BENCH_MODELS");
    if (dir == nullptr) return true;
    struct Tiered {
        const char* id;
        corvane::capability::Tier tier;
        bool under_load;  // also the step, the prompt, the answer and the clean-up on a busy machine
    };
    for (const Tiered& m : {Tiered{"qwen2.5-7b-instruct-q4_k_m", corvane::capability::Tier::A, false},
                            Tiered{"llama-3.2-3b-instruct-q4_k_m", corvane::capability::Tier::B, true}}) {
        const fs::path path = fs::path(dir) / (std::string(m.id) + ".gguf");
        if (!fs::exists(path)) continue;
        const std::uint32_t n_ctx = corvane::engines::llm_context(m.tier);
        if (m.under_load) {
            under_load(benchmark::RegisterBenchmark((std::string("DecodeStep/") + m.id).c_str(), BM_DecodeStep, path))
                ->MinTime(3.0)
                ->Unit(benchmark::kMillisecond);
            under_load(
                benchmark::RegisterBenchmark((std::string("PromptEval/") + m.id).c_str(), BM_PromptEval, path, n_ctx))
                ->Iterations(2)
                ->Unit(benchmark::kMillisecond);
        }
        if (m.under_load) {
            under_load(benchmark::RegisterBenchmark((std::string("Answer/") + m.id).c_str(), BM_Answer, path, n_ctx))
                ->Iterations(2)
                ->Unit(benchmark::kMillisecond);
        }
        auto* cleanup = benchmark::RegisterBenchmark((std::string("Cleanup/") + m.id).c_str(), BM_Cleanup, path, n_ctx);
        if (m.under_load) {
            under_load(cleanup);
        } else {
            cleanup->ArgNames({"busy", "apart"})->Args({0, 0})->UseRealTime();
        }
        cleanup->Iterations(2)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
