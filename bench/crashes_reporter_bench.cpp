// The native-crash reporter's costs, measured on the probe program the reporter's tests use:
//   BM_ReporterStart      what starting the reporter adds to start-up (spawning the reporter
//                         copy, the socket pair, the crash handlers), timed inside the probe
//   BM_FaultToEnvelope    from the faulting instruction to the report's file on disk (the
//                         file's modification time), with the reporter copy up and waiting;
//                         counter minidump_bytes: the dump's size
#include "crashes/envelope.h"
#include "fakes/scratch_dir.h"
#include "support/child_process.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// Runs the probe in `mode` with `data_home` as its data folder; returns what it printed once it
// and its reporter have ended (the reporter holds the same output).
std::string run_probe(const std::string& mode, const fs::path& data_home) {
    corvane::testing::ChildProcess probe({.argv = {CORVANE_CRASH_PROBE, mode},
                                          .env = {"XDG_DATA_HOME=" + data_home.string()},
                                          .read = corvane::testing::ChildProcess::Options::Read::standard_output});
    std::string output = probe.output();
    probe.exit_status();
    return output;
}

long long number_after(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::stoll(m[1]) : -1;
}

void BM_ReporterStart(benchmark::State& state) {
    corvane::testing::ScratchDir scratch;
    for (auto _ : state) {
        long long ns = number_after(run_probe("quit", scratch / "data"), R"(ready \d+ (\d+))");
        if (ns < 0) {
            state.SkipWithError("the probe did not start its reporter");
            return;
        }
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
}
BENCHMARK(BM_ReporterStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FaultToEnvelope(benchmark::State& state) {
    corvane::testing::ScratchDir scratch;
    std::size_t minidump_bytes = 0;
    for (auto _ : state) {
        fs::remove_all(scratch / "data");
        long long fault_ns = number_after(run_probe("settled-null-write", scratch / "data"), R"(fault (\d+))");
        fs::path pending = scratch / "data" / "app.corvane.Corvane" / "crashes" / "pending";
        std::error_code error;
        std::vector<fs::path> reports;
        for (const auto& entry : fs::directory_iterator(pending, error)) reports.push_back(entry.path());
        struct stat info {};
        if (fault_ns < 0 || reports.size() != 1 || ::stat(reports.front().c_str(), &info) != 0) {
            state.SkipWithError("the crash left no single report");
            return;
        }
        long long written_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        state.SetIterationTime(static_cast<double>(written_ns - fault_ns) / 1e9);
        auto text = corvane::testing::ScratchDir::read(reports.front());
        auto envelope = crashes::parse_envelope(text.value_or(""));
        if (envelope) {
            for (const auto& item : envelope->items) {
                if (item.header.value("type", "") == "attachment") minidump_bytes = item.payload.size();
            }
        }
    }
    state.counters["minidump_bytes"] = static_cast<double>(minidump_bytes);
}
BENCHMARK(BM_FaultToEnvelope)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
