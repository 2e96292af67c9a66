// The IPC path through the shell: a page's request to its reply on the main thread, and event
// fan-out to listeners inside the application.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "commands.h"
#include "fakes/headless_shell.h"
#include "fakes/scratch_dir.h"

namespace {

using corvane::testing::HeadlessShell;

struct Rig {
    // Builds a headless shell with dispatch_command as its command hook and a pipeline state
    // holding `history` synthetic stats events. XDG_DATA_HOME is first pointed at the scratch
    // folder, overwriting any inherited value; scratch is declared before shell, so it already
    // exists when this body runs.
    explicit Rig(std::size_t history) {
        ::setenv("XDG_DATA_HOME", scratch.path().c_str(), 1);
        corvane::stats::Stats stats;
        // Event days cycle through 1 to 9; events with i divisible by 3 get "de" and the rest
        // "en", odd i use whisper and even i parakeet_en.
        for (std::size_t i = 0; i < history; ++i)
            stats.events.push_back({"2026-01-0" + std::to_string(1 + i % 9), 12, 4.5, i % 3 ? "en" : "de",
                                    i % 2 ? "whisper" : "parakeet_en"});
        auto shared = std::make_shared<corvane::pipeline::Shared>(
            corvane::config::AppConfig{}, corvane::config::Settings{}, std::move(stats), corvane::pipeline::Services{});
        shell->manage(std::make_shared<corvane::engines::Managed>(corvane::capability::Capabilities{}, shared,
                                                                  corvane::engines::AsrLoader{},
                                                                  corvane::hotwords::CorrectionTracker{}));
        corvane::platform::ShellHooks hooks;
        hooks.on_command = corvane::commands::dispatch_command;
        // A failed start aborts the whole process, because the constructor has no benchmark state
        // through which to skip.
        if (!shell->start(std::move(hooks))) std::abort();
    }
    // The shell is stopped before any member is destroyed; shell is then released before scratch
    // because it is declared after it.
    ~Rig() { shell->stop(); }

    corvane::testing::ScratchDir scratch;
    std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
};

void BM_GetSettingsRoundTrip(benchmark::State& state) {
    Rig rig(0);
    for (auto _ : state) {
        // Each iteration is one request-to-reply round trip through invoke; real time is used
        // because the reply is produced on the shell's main thread rather than the timed thread.
        auto reply = rig.shell->invoke("get_settings");
        if (!reply) state.SkipWithError("get_settings failed");
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_GetSettingsRoundTrip)->UseRealTime();

void BM_GetStatsRoundTrip100k(benchmark::State& state) {
    // The same round trip with 100,000 stored events, to set against the empty history of the
    // settings benchmark.
    Rig rig(100'000);
    for (auto _ : state) {
        auto reply = rig.shell->invoke("get_stats");
        if (!reply) state.SkipWithError("get_stats failed");
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_GetStatsRoundTrip100k)->UseRealTime()->Unit(benchmark::kMillisecond);

// Events delivered to two listeners inside the application (pages record them too).
void BM_EmitToTwoListeners(benchmark::State& state) {
    auto shell = HeadlessShell::create();
    std::uint64_t received = 0;
    shell->listen("audio-level", [&](const corvane::util::Json&) { ++received; });
    shell->listen("audio-level", [&](const corvane::util::Json&) { ++received; });
    const corvane::util::Json level = 0.25;
    std::size_t since_clear = 0;
    for (auto _ : state) {
        shell->emit("audio-level", level);
        // Clearing every 100,000 emits happens with timing paused, so the page record's size stays
        // bounded without the clear being counted.
        if (++since_clear == 100'000) {  // keep the page record from growing without bound
            state.PauseTiming();
            shell->clear_events();
            since_clear = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Both listeners increment `received`, so deliveries is twice the emit count; kIsRate divides
    // it by elapsed time, e.g. 2,000,000 deliveries in 1 s reads as 2 M/s.
    state.counters["deliveries"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmitToTwoListeners);

}  // namespace
