// The usage history at 100,000 events: the summary the Statistics tab asks for every 5 seconds,
// the save after every dictation, and the load at start-up.
#include "stats.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The history size for every benchmark here. BM_Load_100k aborts unless a load gives back exactly
// this many events.
constexpr std::size_t EVENTS = 100000;

const corvane::stats::Stats& history() {
    // Built once, on the first call, and shared by all four benchmarks, so building the history is
    // never timed. Event i gets month i % 12 + 1, day i % 28 + 1, i % 200 words, (i % 600) / 10 +
    // 0.25 seconds, and languages[i % 5]; every third event uses parakeet_en. For example, i = 613
    // gives "2026-02-26", 13 words, 1.55 s, "ja" and whisper.
    static const corvane::stats::Stats stats = [] {
        static const char* languages[] = {"en", "de", "fr", "ja", "es"};
        corvane::stats::Stats s;
        s.events.reserve(EVENTS);
        for (std::size_t i = 0; i < EVENTS; ++i) {
            s.events.push_back({fmt::format("2026-{:02}-{:02}", i % 12 + 1, i % 28 + 1),
                                static_cast<std::uint32_t>(i % 200), static_cast<double>(i % 600) / 10.0 + 0.25,
                                languages[i % 5], i % 3 == 0 ? "parakeet_en" : "whisper"});
        }
        return s;
    }();
    return stats;
}

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        // mkdtemp rewrites the X's in place in the string's buffer, which is why root_ is taken
        // from tmpl only after the call.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
    }
    ~ScratchDir() { fs::remove_all(root_); }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

// The static gives one directory per process, removed at exit. The save and load benchmarks both
// write the same stats.json in it.
fs::path scratch_file() {
    static ScratchDir dir;
    return dir.path() / "stats.json";
}

void BM_Summary_100k(benchmark::State& state) {
    const auto& stats = history();
    for (auto _ : state) benchmark::DoNotOptimize(stats.summary());
    // Counts every event once per iteration, so the rate reads as events summarised per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(EVENTS));
}
BENCHMARK(BM_Summary_100k)->Unit(benchmark::kMillisecond);

void BM_Serialise_100k(benchmark::State& state) {
    const auto& stats = history();
    std::size_t bytes = 0;
    for (auto _ : state) bytes = stats.to_compact_json().size();
    // bytes holds the last iteration's size. Dividing by 1 << 20 reports it in MiB.
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_Serialise_100k)->Unit(benchmark::kMillisecond);

void BM_Save_100k(benchmark::State& state) {
    const auto& stats = history();
    const auto file = scratch_file();
    for (auto _ : state) {
        if (!stats.save(file)) std::abort();
    }
}
// Timed in wall-clock time, so time the save spends outside this thread's processor time still
// counts.
BENCHMARK(BM_Save_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load_100k(benchmark::State& state) {
    const auto file = scratch_file();
    // Writes the file once before timing, so every iteration loads the same file. The size check
    // stops the run if a load loses or adds events.
    if (!history().save(file)) std::abort();
    for (auto _ : state) {
        auto loaded = corvane::stats::Stats::load(file);
        if (loaded.events.size() != EVENTS) std::abort();
    }
}
BENCHMARK(BM_Load_100k)->Unit(benchmark::kMillisecond);

}  // namespace
