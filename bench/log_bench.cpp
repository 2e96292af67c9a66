// The cost of logging on the calling thread: a record below the filter must cost next to
// nothing (it guards formatting everywhere), and a written record is bounded by its two
// unbuffered writes (standard error, then the file).
#include "init_logging.h"
#include "util/log.h"
#include "util/logger.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace corvane;

// Standard error goes to /dev/null while a benchmark writes records, so the report stays readable.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(STDERR_FILENO)) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
    ~QuietStderr() {
        dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

std::filesystem::path temp_data_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-log-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void BM_FilteredOutDebugRecord(benchmark::State& state) {
    log::install(log::Filter::parse("info"), log::Style::Auto, [](std::string_view) {});
    int value = 0;
    for (auto _ : state) {
        log::debug("corvane_lib::pipeline", "chunk {} judged silent at {}", value++, 0.25);
    }
}
BENCHMARK(BM_FilteredOutDebugRecord);

// A module directive for another path: the check walks the directives before dropping the record.
void BM_FilteredOutByModuleDirective(benchmark::State& state) {
    log::install(log::Filter::parse("info,corvane_lib::hotkey=trace,corvane_lib::pipeline=warn"), log::Style::Auto,
                 [](std::string_view) {});
    int value = 0;
    for (auto _ : state) {
        log::debug("corvane_lib::pipeline", "chunk {} judged silent at {}", value++, 0.25);
    }
}
BENCHMARK(BM_FilteredOutByModuleDirective);

void BM_WrittenInfoRecord(benchmark::State& state) {
    const std::filesystem::path dir = temp_data_dir();
    {
        QuietStderr quiet;
        init_logging::init_logging(dir, init_logging::Environment{});
        int value = 0;
        for (auto _ : state) {
            log::info("corvane_lib::pipeline", "delivered {} characters in {}", value++, "380.42ms");
        }
    }
    log::install(log::Filter::parse("off"), log::Style::Auto, [](std::string_view) {});
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WrittenInfoRecord);

void BM_FormatLine(benchmark::State& state) {
    const auto when = std::chrono::system_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(log::format_line(when, log::Level::Info, "corvane_lib::pipeline",
                                                  "delivered 12 characters in 380.42ms", log::Style::Auto));
    }
}
BENCHMARK(BM_FormatLine);

// The physical floor of a written record: the same two unbuffered writes of a line this long.
void BM_TwoRawWritesOfALine(benchmark::State& state) {
    const std::filesystem::path dir = temp_data_dir();
    const int fd = ::open((dir / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    const std::string line = "[2026-12-17T03:21:05Z INFO  corvane_lib::pipeline] delivered 12 characters in 380.42ms\n";
    {
        QuietStderr quiet;
        for (auto _ : state) {
            benchmark::DoNotOptimize(::write(STDERR_FILENO, line.data(), line.size()));
            benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        }
    }
    ::close(fd);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TwoRawWritesOfALine);

}  // namespace
