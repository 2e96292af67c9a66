// Measures the running application as the end-to-end test drives it (run under an X server of its
// own: `xvfb-run -a build/tests/e2e/app_bench`):
//   - hotkey release → text in the focused field, over 10 push-to-talk dictations (p50, p90),
//     split into recognition (the log's "asr" figure) and the rest of the pipeline;
//   - CPU time of the idle application over 60 s;
//   - resident memory of the application at idle and its peak over the dictations.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

const char* const SETTINGS = R"({"engine": "whisper", "whisper_model": "tiny", "language": "en",
  "ptt_hotkey": "AltRight", "cleanup": "rules_only", "code_mode": "off", "hotwords": [], "snippets": []})";

constexpr int ALT_RIGHT = 108;

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in MiB, e.g. "VmRSS" or "VmHWM".
double status_mib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// The recognition time of the n-th dictation in the log, in ms.
double asr_ms(const std::string& log, std::size_t n) {
    static const std::regex line(R"(asr ([0-9.]+)(ms|s|µs))");
    std::size_t i = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it, ++i) {
        if (i == n) {
            const double value = std::stod((*it)[1]);
            const std::string unit = (*it)[2];
            return unit == "s" ? value * 1000 : unit == "ms" ? value : value / 1000;
        }
    }
    return 0;
}

int bench() {
    AppSession session({std::filesystem::path(E2E_WORK_DIR) / "bench", CORVANE_EXECUTABLE, E2E_TARGET_WINDOW,
                        CORVANE_FIXTURE_DIR},
                       SETTINGS);
    const pid_t pid = session.app().pid();
    if (!eventually([&] { return session.log_count("mic armed") >= 1; }, 60s)) {
        std::fprintf(stderr, "the application did not start\n%s", session.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(5s);  // engines loaded, pages drawn

    std::vector<double> totals, asr, rest;
    for (int i = 0; i < 10; ++i) {
        session.target().command("set ");
        key_down(ALT_RIGHT);
        session.sound().speak(session.speech());
        eventually([&] { return session.sound().idle(); }, 30s);
        std::this_thread::sleep_for(300ms);
        const auto released = std::chrono::steady_clock::now();
        key_up(ALT_RIGHT);
        if (!eventually([&] { return session.target().text() == "Hello."; }, 60s)) {
            std::fprintf(stderr, "dictation %d did not arrive\n%s", i, session.log_text().c_str());
            return 1;
        }
        const double total =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count();
        eventually([&] { return session.log_count("dictation inserted") >= static_cast<std::size_t>(i + 1); }, 10s);
        const double recognition = asr_ms(session.log_text(), static_cast<std::size_t>(i));
        totals.push_back(total);
        asr.push_back(recognition);
        rest.push_back(total - recognition);
        std::this_thread::sleep_for(1s);
    }
    const double peak_rss = status_mib(pid, "VmHWM");

    std::this_thread::sleep_for(3s);
    const double idle_rss = status_mib(pid, "VmRSS");
    const double cpu_before = cpu_seconds(pid);
    std::this_thread::sleep_for(60s);
    const double idle_cpu = (cpu_seconds(pid) - cpu_before) / 60.0 * 100.0;

    std::printf("release → text (10 dictations): p50 %.0f ms, p90 %.0f ms\n", percentile(totals, 0.5),
                percentile(totals, 0.9));
    std::printf("  recognition: p50 %.0f ms; the rest of the pipeline (stop, resample, VAD, clean-up, paste): "
                "p50 %.0f ms\n",
                percentile(asr, 0.5), percentile(rest, 0.5));
    std::printf("idle CPU over 60 s: %.2f %% of one core\n", idle_cpu);
    std::printf("resident memory: %.0f MiB idle, %.0f MiB peak\n", idle_rss, peak_rss);
    return 0;
}

}  // namespace
}  // namespace corvane::e2e

int main() { return corvane::e2e::bench(); }
