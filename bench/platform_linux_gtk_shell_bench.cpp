// Start-up of the GTK shell until both pages (settings window and indicator, hidden) have loaded,
// and the resident memory of this process and its web processes once idle. Needs an X display
// (run it under xvfb-run). One shell per process, so each figure is a single measured run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/gtk_shell.h"
#include "support/gtk_pages.h"
#include "support/process_tree.h"

namespace corvane::platform::gtk {
namespace {

using namespace std::chrono_literals;

WindowSpec window(const char* label, const char* page, double width, double height) {
    WindowSpec spec;
    spec.label = label;
    spec.page = page;
    spec.title = label;
    spec.size = {width, height};
    spec.visible = false;
    return spec;
}

// Resident set size in KiB of a process, 0 when it cannot be read.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

void BM_StartUpUntilBothPagesLoaded(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bench::ShellOnItsThread loop(
            {window("main", "index.html", 900, 640), window("overlay", "overlay.html", 420, 100)});
        const auto& shell = loop.shell();
        if (!shell) {
            state.SkipWithError("no X display");
            return;
        }
        while (!bench::page_loaded(*shell, "main") || !bench::page_loaded(*shell, "overlay"))
            std::this_thread::sleep_for(2ms);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["startup_ms"] = seconds * 1000;

        std::this_thread::sleep_for(2s);  // idle
        long web_kib = 0;
        for (pid_t child : testing::children_of(getpid())) web_kib += rss_kib(child);
        state.counters["app_rss_MiB"] = static_cast<double>(rss_kib(getpid())) / 1024;
        state.counters["web_rss_MiB"] = static_cast<double>(web_kib) / 1024;
        state.counters["total_rss_MiB"] = static_cast<double>(rss_kib(getpid()) + web_kib) / 1024;
    }
}
BENCHMARK(BM_StartUpUntilBothPagesLoaded)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::platform::gtk
