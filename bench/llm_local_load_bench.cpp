// The local language model on a quiet and on a busy machine, and what a clean-up costs with models
// of the published shapes.
//
// DecodeStep: one llama_decode of a single token on the tiny fixture model, with llama.cpp's
// default thread count (as the application runs it) and 0, 4 or 8 other threads keeping processors
// busy: the tiny model makes the wait at every graph node the whole cost, which is where the
// barriers of a team whose threads are preempted suffer on a busy machine. "load1" is the load average at the figure.
// "fair_share_floor" is the slowdown against the quiet run that sharing the processors fairly imposes
// by itself (the same in asr_load_bench): a loaded figure can approach it, never beat it.
//
// Cleanup/<model>: with $CORVANE_BENCH_MODELS/<catalogue id>.gguf present (made by
//   build/tests/make_shaped_gguf "$CORVANE_BENCH_MODELS/qwen2.5-7b-instruct-q4_k_m.gguf" qwen2.5-7b-q4_k_m
//   build/tests/make_shaped_gguf "$CORVANE_BENCH_MODELS/llama-3.2-3b-instruct-q4_k_m.gguf" llama-3.2-3b-q4_k_m
// 4.7 and 2.0 GB: keep them outside the source tree), one clean-up as the application does it: a
// fresh context of the tier's size, the clean-up prompt evaluated in one batch, then the answer
// token by token. The made-up vocabulary cannot tokenize real text, so the prompt and the answer
// are token ids of the lengths a real tokenizer gives (about four characters a token): the
// clean-up system prompt with a 60-word dictation, and an answer as long as the dictation.
// "total_s" is to be read against the clean-up time limit (pipeline::CLEANUP_LIMIT).
#include "engines.h"
#include "llm/llm.h"
#include "pipeline.h"

#include <benchmark/benchmark.h>
#include <llama/llama.h>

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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using corvane::bench::BusyThreads;
using corvane::bench::load_average;

using ModelPtr = std::unique_ptr<llama_model, decltype(&llama_model_free)>;
using ContextPtr = std::unique_ptr<llama_context, decltype(&llama_free)>;

ModelPtr load(const fs::path& path) {
    corvane::ml_logging::route_library_logs();
    llama_backend_init();
    return ModelPtr(llama_model_load_from_file(path.c_str(), llama_model_default_params()), llama_model_free);
}

void BM_DecodeStep(benchmark::State& state) {
    ModelPtr model = load(fs::path(CORVANE_FIXTURE_DIR) / "llama-tiny.gguf");
    if (!model) {
        state.SkipWithError("cannot load llama-tiny.gguf");
        return;
    }
    llama_context_params params = llama_context_default_params();
    params.n_ctx = 512;
    params.n_batch = 512;
    ContextPtr ctx(llama_init_from_model(model.get(), params), llama_free);
    llama_token token = llama_vocab_bos(llama_model_get_vocab(model.get()));
    llama_decode(ctx.get(), llama_batch_get_one(&token, 1));
    llama_memory_t memory = llama_get_memory(ctx.get());
    BusyThreads busy(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        llama_memory_seq_rm(memory, 0, 1, -1);  // always position 1: every step does the same work
        if (llama_decode(ctx.get(), llama_batch_get_one(&token, 1)) != 0) {
            state.SkipWithError("llama_decode failed");
            break;
        }
    }
    state.counters["busy"] = static_cast<double>(state.range(0));
    state.counters["threads"] = params.n_threads;
    state.counters["fair_share_floor"] =
        corvane::bench::fair_share_floor(params.n_threads, static_cast<int>(state.range(0)));
    state.counters["load1"] = load_average();
}
BENCHMARK(BM_DecodeStep)->Arg(0)->Arg(4)->Arg(8)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kDictationWords = 60;

void BM_Cleanup(benchmark::State& state, fs::path path, std::uint32_t n_ctx) {
    ModelPtr model = load(path);
    if (!model) {
        state.SkipWithError("cannot load the model");
        return;
    }
    const std::size_t prompt_chars =
        corvane::llm::system_prompt(corvane::llm::LlmTask::Cleanup{"en"}).size() + kDictationWords * 6;
    const int n_prompt = static_cast<int>(prompt_chars / 4) + 15;  // + the chat template's markup
    const int n_answer = kDictationWords * 4 / 3;                  // about 1.3 tokens a word
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model.get()));
    std::vector<llama_token> prompt(static_cast<std::size_t>(n_prompt));
    for (int i = 0; i < n_prompt; ++i) prompt[static_cast<std::size_t>(i)] = 300 + (i * 7919) % (n_vocab - 300);

    double prompt_s = 0, answer_s = 0, context_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        llama_context_params params = llama_context_default_params();
        params.n_ctx = n_ctx;
        params.n_batch = n_ctx;
        ContextPtr ctx(llama_init_from_model(model.get(), params), llama_free);
        const auto t1 = Clock::now();
        if (!ctx || llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), n_prompt)) != 0) {
            state.SkipWithError("prompt decode failed");
            break;
        }
        const auto t2 = Clock::now();
        llama_token token = prompt.back();
        for (int i = 0; i < n_answer; ++i) {
            if (llama_decode(ctx.get(), llama_batch_get_one(&token, 1)) != 0) {
                state.SkipWithError("decode failed");
                break;
            }
            token = 300 + (token * 31 + 7) % (n_vocab - 300);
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
    state.counters["load1"] = load_average();
}

const bool registered = [] {
    const char* dir = std::getenv("CORVANE_BENCH_MODELS");
    if (dir == nullptr) return false;
    struct Tiered {
        const char* id;
        corvane::capability::Tier tier;
    };
    for (const Tiered& m : {Tiered{"qwen2.5-7b-instruct-q4_k_m", corvane::capability::Tier::A},
                            Tiered{"llama-3.2-3b-instruct-q4_k_m", corvane::capability::Tier::B}}) {
        const fs::path path = fs::path(dir) / (std::string(m.id) + ".gguf");
        if (!fs::exists(path)) continue;
        benchmark::RegisterBenchmark((std::string("Cleanup/") + m.id).c_str(), BM_Cleanup, path,
                                     corvane::engines::llm_context(m.tier))
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
