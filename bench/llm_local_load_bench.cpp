// The local language model on a quiet and on a busy machine, and what a clean-up costs with models
// of the published shapes.
//
// DecodeStep/<model>/busy:<n>: one llama_decode of a single token (one token of the answer), with
// llama.cpp's default thread count (as the application runs it) while 0, 4 or 8 other threads keep
// processors busy. PromptEval/<model>/busy:<n>: the clean-up prompt evaluated in one batch, as
// every clean-up begins. Compare the loaded runs with the quiet one of the same model, in the same
// run. Each figure is taken twice in turns, under the same load: the time is that of a request
// thread with short turns on the processor, as the application runs it; "default_turns_ms" that
// of one with the scheduler's default turns, as before the application asked for short ones.
//   "fair_share_floor": the slowdown against the quiet run that sharing the processors fairly
//     imposes by itself (the same in asr_load_bench): a loaded figure can approach it, never beat it.
//   "load1": the load average at the figure; "others": the mean number of other programs' threads
//     that wanted a processor meanwhile (0 on a quiet machine; beside someone's build the floor is
//     higher than printed).
// "tiny" is the fixture llama-tiny.gguf: its step is so small that the wait at every graph node is
// the whole cost, the worst case for a team of threads of which one is preempted. The tier-B shape
// (below) does hundreds of times more work between two waits.
//
// Cleanup/<model>: one clean-up as the application does it: a fresh context of the tier's size,
// the clean-up prompt evaluated in one batch, then the answer token by token. "total_s" is to be
// read against the clean-up time limit (pipeline::CLEANUP_LIMIT).
//
// Models of the published shapes are read, when present, from $CORVANE_BENCH_MODELS/<catalogue id>.gguf
// (4.7 and 2.0 GB: keep them outside the source tree), made by
//   build/tests/make_shaped_gguf "$CORVANE_BENCH_MODELS/qwen2.5-7b-instruct-q4_k_m.gguf" qwen2.5-7b-q4_k_m
//   build/tests/make_shaped_gguf "$CORVANE_BENCH_MODELS/llama-3.2-3b-instruct-q4_k_m.gguf" llama-3.2-3b-q4_k_m
// Both get Cleanup; the tier-B one also DecodeStep and PromptEval (about five minutes). The
// made-up vocabulary cannot tokenize real text, so prompts and answers are token ids of the lengths
// a real tokenizer gives (about four characters a token): the clean-up system prompt with a 60-word
// dictation, and an answer as long as the dictation.
#include "engines.h"
#include "llm/llm.h"
#include "llm/local.h"
#include "pipeline.h"

#include <benchmark/benchmark.h>
#include <llama/llama.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ml_logging.h"
#include "support/busy_threads.h"
#include "support/other_load.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using corvane::bench::BusyThreads;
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

// A thread that runs what it is handed, one job at a time, as the application's request thread runs
// a clean-up: the team of threads that decodes is started by the thread of the first decode, with
// the turns on the processor that thread had then. With `short_slices` it asks for short turns
// first, as the application does; without, its team has the scheduler's default turns, as before.
class RequestThread {
public:
    explicit RequestThread(bool short_slices)
        : thread_([this, short_slices] {
              std::optional<corvane::llm::local::ShortTimeSlices> turns;
              if (short_slices) turns.emplace();
              serve();
          }) {}
    ~RequestThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    RequestThread(const RequestThread&) = delete;
    RequestThread& operator=(const RequestThread&) = delete;

    // Runs `job` there and returns when it is done.
    void run(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        changed_.notify_all();
        changed_.wait(lock, [this] { return job_ == nullptr; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return stop_ || job_ != nullptr; });
            if (stop_) return;
            lock.unlock();
            (*job_)();
            lock.lock();
            job_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* job_ = nullptr;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is ready
};

// One of two request threads that take turns at the same work under the same load, each with its
// own context (and so its own team of threads).
struct Side {
    explicit Side(bool short_slices) : thread(short_slices) {}
    RequestThread thread;
    ContextPtr ctx{nullptr, llama_free};
    double seconds = 0;  // spent in the timed work
    long runs = 0;
};

// Times `work` (one decode) on the side's thread, outside the hand-over to that thread.
template <typename Work>
double timed(Side& side, Work work) {
    double seconds = 0;
    side.thread.run([&] {
        const auto t0 = Clock::now();
        work(side.ctx.get());
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    });
    side.seconds += seconds;
    ++side.runs;
    return seconds;
}

// The load benchmarks do their work on two request threads in turns, one with the scheduler's
// default turns (as before the application asked for short ones) and one with short turns (as the
// application runs it now): a load that comes and goes while the figure is taken falls on both
// alike. The benchmark's time is that of the short-turns side; "default_turns_ms" the other's.
void put_load_counters(benchmark::State& state, llama_context* ctx, bool batch, const Side& default_turns,
                       OtherLoad& others) {
    const int busy = static_cast<int>(state.range(0));
    const int threads = batch ? llama_n_threads_batch(ctx) : llama_n_threads(ctx);
    state.counters["default_turns_ms"] = default_turns.seconds * 1e3 / static_cast<double>(default_turns.runs);
    state.counters["busy"] = busy;
    state.counters["threads"] = threads;
    state.counters["fair_share_floor"] = fair_share_floor(threads, busy);
    state.counters["load1"] = load_average();
    state.counters["others"] = others.mean();
}

void BM_DecodeStep(benchmark::State& state, fs::path path) {
    ModelPtr model = load(path);
    if (!model) {
        state.SkipWithError("cannot load the model");
        return;
    }
    llama_token token = llama_vocab_bos(llama_model_get_vocab(model.get()));
    const auto step = [&](llama_context* ctx) {
        llama_memory_seq_rm(llama_get_memory(ctx), 0, 1, -1);  // always position 1: every step does the same work
        return llama_decode(ctx, llama_batch_get_one(&token, 1));
    };
    Side default_turns(false), short_turns(true);
    for (Side* side : {&default_turns, &short_turns}) {
        side->ctx = new_context(model.get(), 512);
        side->thread.run([&] { step(side->ctx.get()); });  // the team starts outside the figures
    }
    BusyThreads busy(static_cast<int>(state.range(0)));
    OtherLoad others;
    int failed = 0;
    for (auto _ : state) {
        timed(default_turns, [&](llama_context* ctx) { failed |= step(ctx); });
        state.SetIterationTime(timed(short_turns, [&](llama_context* ctx) { failed |= step(ctx); }));
        if (failed != 0) {
            state.SkipWithError("llama_decode failed");
            break;
        }
    }
    put_load_counters(state, short_turns.ctx.get(), false, default_turns, others);
}

void BM_PromptEval(benchmark::State& state, fs::path path, std::uint32_t n_ctx) {
    ModelPtr model = load(path);
    if (!model) {
        state.SkipWithError("cannot load the model");
        return;
    }
    const std::vector<llama_token> prompt = cleanup_prompt(model.get());
    const auto evaluate = [&](llama_context* ctx, std::int32_t n_tokens) {
        llama_memory_clear(llama_get_memory(ctx), true);
        return llama_decode(ctx, llama_batch_get_one(const_cast<llama_token*>(prompt.data()), n_tokens));
    };
    Side default_turns(false), short_turns(true);
    for (Side* side : {&default_turns, &short_turns}) {
        side->ctx = new_context(model.get(), n_ctx);
        side->thread.run([&] { evaluate(side->ctx.get(), 8); });  // the team starts outside the figures
    }
    const auto n_prompt = static_cast<std::int32_t>(prompt.size());
    BusyThreads busy(static_cast<int>(state.range(0)));
    OtherLoad others;
    int failed = 0;
    for (auto _ : state) {
        timed(default_turns, [&](llama_context* ctx) { failed |= evaluate(ctx, n_prompt); });
        state.SetIterationTime(timed(short_turns, [&](llama_context* ctx) { failed |= evaluate(ctx, n_prompt); }));
        if (failed != 0) {
            state.SkipWithError("llama_decode failed");
            break;
        }
    }
    state.counters["prompt_tokens"] = n_prompt;
    put_load_counters(state, short_turns.ctx.get(), true, default_turns, others);
}

void cleanups(benchmark::State& state, const fs::path& path, std::uint32_t n_ctx) {
    ModelPtr model = load(path);
    if (!model) {
        state.SkipWithError("cannot load the model");
        return;
    }
    std::vector<llama_token> prompt = cleanup_prompt(model.get());
    const int n_prompt = static_cast<int>(prompt.size());
    const int n_answer = kDictationWords * 4 / 3;  // about 1.3 tokens a word
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model.get()));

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

void BM_Cleanup(benchmark::State& state, fs::path path, std::uint32_t n_ctx) {
    RequestThread request(true);  // as the application runs it
    request.run([&] { cleanups(state, path, n_ctx); });
}

benchmark::internal::Benchmark* under_load(benchmark::internal::Benchmark* b) {
    return b->ArgName("busy")->Arg(0)->Arg(4)->Arg(8)->UseManualTime();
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
        bool under_load;  // also the step and the prompt on a busy machine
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
        benchmark::RegisterBenchmark((std::string("Cleanup/") + m.id).c_str(), BM_Cleanup, path, n_ctx)
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
