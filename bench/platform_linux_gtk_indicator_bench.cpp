// What the recording indicator's page costs in the shell alone, without the rest of the
// application: the indicator window shown (transparent, 420 × 100) and fed levels through the
// shell's events as the application feeds them while recording, about 30 a second. Three cases,
// measured in turn in every round of one run:
//   - "drawn": the page as it is, drawing every level;
//   - "ignored": the same page with its event entry point replaced by one that drops the levels,
//     which is what delivering them costs before the page does anything with them;
//   - "shown": the shown page and no levels, the baseline of the other two.
// CPU of this process (the shell's side) and of its web processes, in % of a core, from the
// scheduler's accounting, with the load average. Needs an X display (run it under xvfb-run).
// One shell per process: a single benchmark that runs the rounds itself (CORVANE_BENCH_ROUNDS,
// default 3) and reports each case's median.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk_shell.h"
#include "support/busy_threads.h"
#include "support/gtk_pages.h"
#include "support/page_eval.h"
#include "support/process_cpu.h"
#include "util/json.h"
#include "window_specs.h"

namespace corvane::platform::gtk {
namespace {

using namespace std::chrono_literals;
using corvane::testing::evaluate_in_page;

constexpr auto LEVEL_PERIOD = 33ms;
constexpr auto SETTLE = 1s;
constexpr auto MEASURED = 6s;

// Keeps the page's own entry point once, then routes every event but the levels to it.
constexpr const char* kDropLevels = R"js(
  if (!window.__bench_page_event) window.__bench_page_event = window.__corvane_event;
  window.__corvane_event = (name, payload) =>
      name === 'audio-level' ? undefined : window.__bench_page_event(name, payload);
  return true;)js";

constexpr const char* kPageAsItIs = R"js(
  if (window.__bench_page_event) window.__corvane_event = window.__bench_page_event;
  return true;)js";

struct Case {
    const char* name;
    const char* script;
    bool levels;
};

constexpr Case kCases[] = {
    {"drawn", kPageAsItIs, true},
    {"ignored", kDropLevels, true},
    {"shown", kPageAsItIs, false},
};

// Levels that move as speech does: syllables with pauses between words, over a noise floor.
double speech_level(unsigned step) {
    const bool in_word = step % 40 < 28;
    const double syllable = std::fabs(std::sin(step * 0.37));
    const double noise = static_cast<double>((step * 2654435761u) % 1000) / 1000.0 * 0.08;
    return std::min(1.0, (in_word ? 0.2 + 0.7 * syllable : 0.02) + noise);
}

// Emits "audio-level" through the shell every 33 ms while it lives.
class LevelFeed {
public:
    explicit LevelFeed(Shell& shell)
        : thread_([this, &shell] {
              auto next = std::chrono::steady_clock::now();
              for (unsigned step = 0; !stop_.load(); ++step) {
                  shell.emit("audio-level", util::Json(speech_level(step)));
                  next += LEVEL_PERIOD;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~LevelFeed() {
        stop_.store(true);
        thread_.join();
    }
    LevelFeed(const LevelFeed&) = delete;
    LevelFeed& operator=(const LevelFeed&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// % of a core used by this process and every process below it over `length`.
double percent_of_a_core(std::chrono::milliseconds length) {
    const auto pids = bench::process_tree(getpid());
    const double before = bench::cpu_seconds(pids);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (bench::cpu_seconds(pids) - before) / seconds * 100;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The indicator window as the application builds it, but shown from the start.
WindowSpec shown_indicator() {
    WindowSpec spec = window_specs::indicator();
    spec.visible = true;
    return spec;
}

void BM_IndicatorPage(benchmark::State& state) {
    const char* rounds_env = std::getenv("CORVANE_BENCH_ROUNDS");
    const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 3;
    for (auto _ : state) {
        bench::ShellOnItsThread loop({shown_indicator()});
        const auto& shell = loop.shell();
        if (!shell) {
            state.SkipWithError("no X display");
            return;
        }
        while (!bench::page_loaded(*shell, window_specs::INDICATOR_LABEL)) std::this_thread::sleep_for(2ms);

        std::map<std::string, std::vector<double>> percent;
        std::vector<double> loads;
        for (int round = 0; round < rounds; ++round) {
            for (const Case& c : kCases) {
                if (!evaluate_in_page(*shell, window_specs::INDICATOR_LABEL, c.script)) {
                    state.SkipWithError("the page did not take the case's script");
                    return;
                }
                std::optional<LevelFeed> feed;
                if (c.levels) feed.emplace(*shell);
                std::this_thread::sleep_for(SETTLE);
                percent[c.name].push_back(percent_of_a_core(MEASURED));
                loads.push_back(bench::load_average());
            }
        }
        for (const auto& [name, values] : percent) state.counters[name + "_pct"] = median(values);
        state.counters["drawn_minus_shown_pct"] = median(percent["drawn"]) - median(percent["shown"]);
        state.counters["ignored_minus_shown_pct"] = median(percent["ignored"]) - median(percent["shown"]);
        state.counters["load_min"] = *std::min_element(loads.begin(), loads.end());
        state.counters["load_max"] = *std::max_element(loads.begin(), loads.end());
    }
}
BENCHMARK(BM_IndicatorPage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane::platform::gtk
