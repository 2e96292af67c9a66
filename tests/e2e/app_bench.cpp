// Measures the running application as the end-to-end test drives it (run under an X server of its
// own: `xvfb-run -a -s "-screen 0 1280x800x24" build/tests/e2e/e2e_app_bench`):
//   - hotkey release → text in the focused field, over 10 push-to-talk dictations (p50, p90),
//     split into recognition (the log's "asr" figure) and the rest of the pipeline;
//   - the cost of the recording indicator while it is shown: CPU of the application and of its
//     WebKit processes, thread by thread, during a recording of speech, beside the same before it
//     showed and after it hid (screenshots: recording.png and recording-hidden.png in the work
//     folder, and recording-frames.png: the pill captured every 8 ms, to see the bars move);
//     `e2e_app_bench --indicator [other-executable...]` measures only that, for this build and the
//     others beside it, in alternating rounds (CORVANE_BENCH_ROUNDS, default 2), ending with each
//     build's cost round by round and its median;
//   - CPU of the idle application, microphone armed, over 60 s, thread by thread, beside the same
//     microphone stream opened by a program that does nothing else (e2e_bare_stream), measured
//     over the same 60 s; then the same with dictation paused (microphone released);
//   - resident memory of the application at idle and its peak over the dictations;
//   - the start-up timeline: launch → web process started → settings window on screen → page
//     drawn (first launch, no settings yet) and launch → microphone armed → speech engine ready
//     (tiny, saved settings), the processor time each process of the application had used by the
//     page drawn mark, and what the native-crash reporter copy of the program runs (it must not
//     start GTK); `e2e_app_bench --startup [other-executable]` measures only that, for
//     this build and another one beside it, launch by launch in turn (CORVANE_BENCH_ROUNDS
//     launches of each kind, default 5; the other executable may be a script that execs one);
// Parts can be run alone: e2e_app_bench [dictation] [indicator] [idle] [startup] (none: all).
// CPU comes from the scheduler's own accounting (/proc/<pid>/task/<tid>/schedstat). Every figure
// is printed with the machine's load average: on a shared machine the figures move with it.
//
// CORVANE_BENCH_APP=<path> measures another build of the executable (e.g. main's, for a before
// and after) with this build's fixtures and harness.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "e2e/harness.h"
#include "e2e/x_window.h"
#include "support/process_tree.h"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using testing::descendants;

const char* const SETTINGS = R"({"engine": "whisper", "whisper_model": "tiny", "language": "en",
  "ptt_hotkey": "AltRight", "cleanup": "rules_only", "code_mode": "off", "hotwords": [], "snippets": []})";

constexpr int ALT_RIGHT = 108;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load " + one + " " + five + " " + fifteen;
}

// Empty when the file cannot be read, as when the process of a /proc file has just ended (reading
// then fails half-way and the stream throws).
std::string read_text(const fs::path& path) {
    try {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// Run time in ns of every thread of a process, by thread id, with the thread's name.
struct ThreadTime {
    std::string name;
    unsigned long long run_ns = 0;
    unsigned long long runs = 0;  // times the thread was put on a processor: its wake-ups, mostly
};
using ThreadTimes = std::map<int, ThreadTime>;

ThreadTimes thread_times(pid_t pid) {
    ThreadTimes times;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        const int tid = std::atoi(entry.path().filename().c_str());
        std::istringstream stat(read_text(entry.path() / "schedstat"));
        ThreadTime t;
        unsigned long long waited_ns = 0;
        if (!(stat >> t.run_ns >> waited_ns >> t.runs)) continue;
        t.name = read_text(entry.path() / "comm");
        if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        times[tid] = t;
    }
    return times;
}

// CPU of a set of processes between two samples, in % of one core, with the busiest threads.
struct Usage {
    double percent = 0;
    std::vector<std::pair<std::string, double>> threads;  // name, % of one core; busiest first
};

Usage usage(const std::vector<ThreadTimes>& before, const std::vector<ThreadTimes>& after, double seconds) {
    Usage u;
    std::map<std::string, double> by_name;
    for (std::size_t p = 0; p < after.size(); ++p) {
        for (const auto& [tid, t] : after[p]) {
            const auto old = before[p].find(tid);
            const unsigned long long start = old == before[p].end() ? 0 : old->second.run_ns;
            const double pct = static_cast<double>(t.run_ns - start) / 1e9 / seconds * 100.0;
            u.percent += pct;
            by_name[t.name] += pct;
        }
    }
    u.threads.assign(by_name.begin(), by_name.end());
    std::sort(u.threads.begin(), u.threads.end(), [](auto& a, auto& b) { return a.second > b.second; });
    return u;
}

std::string top_threads(const Usage& u, std::size_t n = 5) {
    std::string out;
    for (std::size_t i = 0; i < std::min(n, u.threads.size()); ++i) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s%s %.2f", i ? ", " : "", u.threads[i].first.c_str(), u.threads[i].second);
        out += buf;
    }
    return out;
}

// A process's name (defined with the indicator's figures).
std::string process_name(pid_t pid);

std::vector<ThreadTimes> sample(const std::vector<pid_t>& pids) {
    std::vector<ThreadTimes> out;
    for (pid_t pid : pids) out.push_back(thread_times(pid));
    return out;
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

// Every thread that ran between two samples of one process (name and id): % of one core and how
// often it was put on a processor per second (its wake-ups, mostly), busiest first. A thread
// started by another takes its name (PortAudio's callback thread is called "audio-capture").
std::string thread_table(const ThreadTimes& before, const ThreadTimes& after, double seconds) {
    std::map<std::string, std::pair<double, double>> by_name;
    for (const auto& [tid, t] : after) {
        const auto old = before.find(tid);
        const ThreadTime start = old == before.end() ? ThreadTime{} : old->second;
        if (t.runs == start.runs) continue;
        auto& row = by_name[t.name + " " + std::to_string(tid)];
        row.first += static_cast<double>(t.run_ns - start.run_ns) / 1e9 / seconds * 100.0;
        row.second += static_cast<double>(t.runs - start.runs) / seconds;
    }
    std::vector<std::pair<std::string, std::pair<double, double>>> rows(by_name.begin(), by_name.end());
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second.first > b.second.first; });
    std::string out;
    for (const auto& [name, row] : rows) {
        char line[160];
        std::snprintf(line, sizeof line, "      %-24s %6.3f %% %8.1f wake-ups/s\n", name.c_str(), row.first,
                      row.second);
        out += line;
    }
    return out;
}

std::chrono::seconds idle_window() {
    const char* chosen = std::getenv("CORVANE_BENCH_IDLE_SECONDS");
    return std::chrono::seconds(chosen != nullptr ? std::max(5, std::atoi(chosen)) : 60);
}

// Pauses dictation through the tray's menu, as a person would. The menu answers over D-Bus from
// the application's main thread; each step that fails is reported with the time it took.
bool pause_from_tray(AppSession& session) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            TrayMenu tray(session.bus_address(), session.app().pid());
            const auto pause = tray.find("Pause dictation");
            if (!pause) {
                std::fprintf(stderr, "tray: no item \"Pause dictation\"\n");
                return false;
            }
            tray.click(pause->id);
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tray (attempt %d, %.1f s, %s): %s\n", attempt + 1,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                         load_average().c_str(), e.what());
        }
    }
    return false;
}

// Idle, microphone armed, beside a bare stream at the application's own settings, over the same
// window of time; then paused (microphone released). Thread by thread, with wake-ups.
int idle_figures(AppSession& session, const fs::path& work) {
    const pid_t pid = session.app().pid();
    const auto window = idle_window();
    Env bare_env = session.sound().client_env();
    Process bare(Process::Options{{E2E_BARE_STREAM}, bare_env, work / "bare_stream.out"});
    if (!eventually([&] { return read_text(work / "bare_stream.out").find("open") != std::string::npos; }, 20s)) {
        std::fprintf(stderr, "the bare stream did not open: %s\n", read_text(work / "bare_stream.out").c_str());
        return 1;
    }
    std::this_thread::sleep_for(2s);
    const std::vector<pid_t> helpers = descendants(pid);  // web, network and reporter processes
    const std::string idle_load_before = load_average();
    auto app_before = sample({pid});
    auto bare_before = sample({bare.pid()});
    auto helpers_before = sample(helpers);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    auto app_after = sample({pid});
    auto bare_after = sample({bare.pid()});
    auto helpers_after = sample(helpers);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Usage armed = usage(app_before, app_after, seconds);
    const Usage floor = usage(bare_before, bare_after, seconds);
    const Usage helpers_use = usage(helpers_before, helpers_after, seconds);
    std::printf(
        "idle, microphone armed, %.0f s (%s → %s): application %.2f %% of a core; bare stream %.2f %%; "
        "ratio %.2f\n    application:\n%s    bare stream:\n%s",
        seconds, idle_load_before.c_str(), load_average().c_str(), armed.percent, floor.percent,
        floor.percent > 0 ? armed.percent / floor.percent : 0.0,
        thread_table(app_before[0], app_after[0], seconds).c_str(),
        thread_table(bare_before[0], bare_after[0], seconds).c_str());
    std::printf("    the application's %zu helper processes beside it: %.2f %% of a core\n", helpers.size(),
                helpers_use.percent);
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        std::string name = read_text("/proc/" + std::to_string(helpers[i]) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        std::printf("    %s %d:\n%s", name.c_str(), helpers[i],
                    thread_table(helpers_before[i], helpers_after[i], seconds).c_str());
    }
    std::fflush(stdout);
    bare.terminate();

    if (!pause_from_tray(session)) {
        std::fprintf(stderr, "dictation could not be paused from the tray\n");
        return 1;
    }
    if (!eventually([&] { return session.log_count("mic disarmed") >= 1; }, 10s)) {
        std::fprintf(stderr, "the microphone was not released\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);
    const std::string paused_load_before = load_average();
    app_before = sample({pid});
    t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    app_after = sample({pid});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Usage paused = usage(app_before, app_after, seconds);
    std::printf("idle, paused, %.0f s (%s → %s): application %.2f %% of a core\n    application:\n%s", seconds,
                paused_load_before.c_str(), load_average().c_str(), paused.percent,
                thread_table(app_before[0], app_after[0], seconds).c_str());
    std::fflush(stdout);
    return 0;
}

// --- Start-up timeline ---------------------------------------------------------------------------

// One launch: the moments, in ms after the launch, at which each mark was first seen (-1: never
// within the time limit).
struct Timeline {
    std::map<std::string, double> marks;
    std::string load;
    std::string cpu;  // processor time each process of the application had used by the page drawn mark
};

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// What the native-crash reporter copy of the program runs: its threads and memory. It must not
// have started GTK (no toolkit threads, a small heap).
std::string reporter_copy(pid_t app) {
    for (pid_t child : testing::children_of(app)) {
        const std::string cmdline = read_text("/proc/" + std::to_string(child) + "/cmdline");
        if (cmdline.find("--crash-reporter-server") == std::string::npos) continue;
        std::string threads;
        for (const auto& [tid, t] : thread_times(child)) threads += (threads.empty() ? "" : ", ") + t.name;
        char line[512];
        std::snprintf(line, sizeof line, "reporter copy %d: threads [%s], resident %.0f MiB (heap %.1f MiB)", child,
                      threads.c_str(), status_mib(child, "VmRSS"), status_mib(child, "RssAnon"));
        return line;
    }
    return "no reporter copy found";
}

// Whether the application has started its web process yet (it runs inside WebKit's sandbox, a few
// processes below the application).
bool web_process_started(pid_t app) {
    for (pid_t pid : descendants(app)) {
        if (process_name(pid) == "WebKitWebProces") return true;
    }
    return false;
}

// Processor time (user and system, threads that have ended included) of a process, in ms.
double processor_ms(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime and stime
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time the application and each of its helper processes have used so far, by
// process name (the native-crash reporter copy named apart), largest first.
std::string processor_time_by_process(pid_t app) {
    std::map<std::string, double> by_name{{"app", processor_ms(app)}};
    for (pid_t pid : descendants(app)) {
        const bool reporter =
            read_text("/proc/" + std::to_string(pid) + "/cmdline").find("--crash-reporter-server") != std::string::npos;
        by_name[reporter ? "reporter copy" : process_name(pid)] += processor_ms(pid);
    }
    std::vector<std::pair<std::string, double>> sorted(by_name.begin(), by_name.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (const auto& [name, ms] : sorted) {
        if (ms > 0) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(static_cast<int>(ms)) + " ms";
    }
    return out;
}

// A first launch (no settings yet): the settings window opens. Marks: web process started, window
// on screen, page drawn (the window shows more than its background), microphone armed. The web
// process mark splits the wait for the page into the application's share (up to the mark) and
// WebKit's (loading, laying out and painting the page after it).
Timeline first_launch(XWindows& x, const fs::path& app_path, const fs::path& work, std::string* reporter) {
    Timeline timeline;
    timeline.load = load_average();
    AppSession session({work, app_path, E2E_TARGET_WINDOW, CORVANE_FIXTURE_DIR}, "");
    const auto start = session.launched_at();
    const pid_t pid = session.app().pid();
    std::optional<unsigned long> window;
    eventually(
        [&] {
            if (!timeline.marks.count("web process") && web_process_started(pid)) {
                timeline.marks["web process"] = since(start);
            }
            if (!window && (window = x.viewable(pid, "Corvane"))) timeline.marks["window"] = since(start);
            if (window && !timeline.marks.count("page drawn") && x.colours(*window) >= 4) {
                timeline.marks["page drawn"] = since(start);
                timeline.cpu = processor_time_by_process(pid);
            }
            if (!timeline.marks.count("mic armed") && session.log_count("mic armed") > 0) {
                timeline.marks["mic armed"] = since(start);
            }
            return timeline.marks.size() == 4;
        },
        30s);
    session.screenshot("first-launch");
    if (reporter != nullptr) *reporter = reporter_copy(pid);
    return timeline;
}

// A launch with saved settings that choose "tiny": microphone armed, speech engine ready.
Timeline tiny_launch(const fs::path& app_path, const fs::path& work) {
    Timeline timeline;
    timeline.load = load_average();
    AppSession session({work, app_path, E2E_TARGET_WINDOW, CORVANE_FIXTURE_DIR}, SETTINGS);
    const auto start = session.launched_at();
    eventually(
        [&] {
            const std::string log = session.log_text();
            if (!timeline.marks.count("mic armed") && log.find("mic armed") != std::string::npos) {
                timeline.marks["mic armed"] = since(start);
            }
            if (!timeline.marks.count("engine ready") && log.find("speech engine tiny loaded") != std::string::npos) {
                timeline.marks["engine ready"] = since(start);
            }
            return timeline.marks.size() == 2;
        },
        60s);
    static const std::regex loaded(R"(speech engine tiny loaded in ([0-9.]+[a-zµ]+))");
    std::smatch took;
    const std::string log = session.log_text();
    if (std::regex_search(log, took, loaded)) timeline.marks["(engine load, by the log) " + took[1].str()] = -2;
    return timeline;
}

// The marks in the order they come in a launch; any other mark after them.
const std::vector<std::string> MARK_ORDER = {"web process", "window", "page drawn", "mic armed", "engine ready"};

std::vector<std::pair<std::string, double>> in_launch_order(const std::map<std::string, double>& marks) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& name : MARK_ORDER) {
        if (auto it = marks.find(name); it != marks.end()) out.emplace_back(*it);
    }
    for (const auto& mark : marks) {
        if (std::find(MARK_ORDER.begin(), MARK_ORDER.end(), mark.first) == MARK_ORDER.end()) out.push_back(mark);
    }
    return out;
}

void print_timeline(const std::string& what, const Timeline& timeline) {
    std::printf("  %s (%s):", what.c_str(), timeline.load.c_str());
    for (const auto& [mark, ms] : in_launch_order(timeline.marks)) {
        if (ms == -2) {
            std::printf(" %s", mark.c_str());
        } else {
            std::printf(" %s %.0f ms;", mark.c_str(), ms);
        }
    }
    if (!timeline.cpu.empty()) std::printf("\n    processor time by the page drawn mark: %s", timeline.cpu.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// Every launch's marks of one executable, by kind of launch, and the load averages they ran at.
struct Launches {
    std::map<std::string, std::map<std::string, std::vector<double>>> marks;  // kind → mark → ms
    std::vector<std::string> loads;

    void add(const std::string& kind, const Timeline& timeline) {
        for (const auto& [mark, ms] : timeline.marks) {
            if (ms != -2) marks[kind][mark].push_back(ms);
        }
        loads.push_back(timeline.load);
    }
};

void print_medians(const std::string& app, const Launches& launches) {
    std::printf("  medians, %s (%s … %s):\n", app.c_str(), launches.loads.front().c_str(),
                launches.loads.back().c_str());
    for (const auto& [kind, marks] : launches.marks) {
        std::printf("    %s:", kind.c_str());
        std::map<std::string, double> medians;
        for (const auto& [mark, values] : marks) medians[mark] = percentile(values, 0.5);
        for (const auto& [mark, ms] : in_launch_order(medians)) {
            std::printf(" %s %.0f ms (%.0f–%.0f);", mark.c_str(), ms, percentile(marks.at(mark), 0.0),
                        percentile(marks.at(mark), 1.0));
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// Start-up of each executable in `apps`, launch by launch in turn (a first launch of each, then a
// launch with saved settings of each), `rounds` times: executables compared in one sitting share
// the machine's ups and downs.
int startup_timeline(const std::vector<fs::path>& apps, const fs::path& work, int rounds) {
    std::printf("start-up, launch → mark (ms), %d launches of each kind, in turn:\n", rounds);
    std::vector<Launches> launches(apps.size());
    std::string reporter;
    // One connection for every launch: without a client between launches the X server would
    // reset, and refuse connections while it does.
    XWindows x;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < apps.size(); ++i) {
            const Timeline first = first_launch(x, apps[i], work / "first-launch",
                                                round == 0 && i + 1 == apps.size() ? &reporter : nullptr);
            print_timeline(apps.size() > 1 ? apps[i].string() + ", first launch" : "first launch", first);
            launches[i].add("first launch", first);
        }
        for (std::size_t i = 0; i < apps.size(); ++i) {
            const Timeline tiny = tiny_launch(apps[i], work / "tiny-launch");
            print_timeline(apps.size() > 1 ? apps[i].string() + ", tiny, saved settings" : "tiny, saved settings",
                           tiny);
            launches[i].add("tiny", tiny);
        }
    }
    for (std::size_t i = 0; i < apps.size(); ++i) print_medians(apps[i].string(), launches[i]);
    std::printf("  %s\n  screenshot: %s\n", reporter.c_str(), (work / "first-launch" / "first-launch.png").c_str());
    std::fflush(stdout);
    return 0;
}

// How libgomp in the application waits at its barriers, as it reports itself when asked to
// (OMP_DISPLAY_ENV), and whether the policy leaked into the application's environment.
std::string openmp_wait(const AppSession& session) {
    const std::string out = session.output();
    std::string report;
    for (const char* key : {"OMP_WAIT_POLICY = ", "GOMP_SPINCOUNT = "}) {
        const auto at = out.find(key);
        report += at == std::string::npos ? std::string(key) + "? " : out.substr(at, out.find('\n', at) - at) + " ";
    }
    std::string environment = read_text("/proc/" + std::to_string(session.app_pid()) + "/environ");
    report +=
        environment.find("OMP_WAIT_POLICY=") == std::string::npos ? "(not in its environment)" : "(in its environment)";
    return report;
}

// Ten push-to-talk dictations: release → text, and how much of it recognition takes.
int dictation_figures(AppSession& session) {
    // Dictations: release → text.
    std::vector<double> totals, asr, rest;
    const std::string dictation_load = load_average();
    for (int i = 0; i < 10; ++i) {
        session.target().command("set ");
        key_down(ALT_RIGHT);
        session.sound().speak(session.speech());
        eventually([&] { return session.sound().idle(); }, 30s);
        std::this_thread::sleep_for(300ms);
        const auto released = std::chrono::steady_clock::now();
        key_up(ALT_RIGHT);
        if (!eventually([&] { return session.target().text() == "Hello."; }, 120s)) {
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
    std::printf("release → text (10 dictations, %s → %s): p50 %.0f ms, p90 %.0f ms\n", dictation_load.c_str(),
                load_average().c_str(), percentile(totals, 0.5), percentile(totals, 0.9));
    std::printf(
        "  recognition: p50 %.0f ms; the rest of the pipeline (stop, resample, VAD, clean-up, paste): "
        "p50 %.0f ms\n",
        percentile(asr, 0.5), percentile(rest, 0.5));
    std::fflush(stdout);
    return 0;
}

// ---- The recording indicator: what the application costs while it is shown, beside the same
// application at rest just before (microphone armed, indicator hidden) and just after it hid.

std::string process_name(pid_t pid) {
    std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// One stretch of time: the CPU of each process of the application, thread by thread.
struct Phase {
    std::string load;
    double seconds = 0;
    std::vector<std::pair<std::string, Usage>> processes;  // process name, its usage
    double total() const {
        double sum = 0;
        for (const auto& [name, u] : processes) sum += u.percent;
        return sum;
    }
};

Phase measure_phase(const std::vector<pid_t>& pids, std::chrono::milliseconds length) {
    const auto before = sample(pids);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    const auto after = sample(pids);
    Phase phase;
    phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    phase.load = load_average();
    for (std::size_t i = 0; i < pids.size(); ++i) {
        phase.processes.emplace_back(process_name(pids[i]), usage({before[i]}, {after[i]}, phase.seconds));
    }
    return phase;
}

struct IndicatorFigures {
    Phase at_rest;  // microphone armed, indicator hidden, before the recording
    Phase shown;    // during a recording of speech, indicator shown
    Phase hidden;   // after the dictation, once the indicator hid again
    fs::path shown_png;
    fs::path hidden_png;
    fs::path frames_png;       // the window captured every 8 ms for a while during the recording
    std::string window_alpha;  // of a corner of the window and of the middle of its pill
};

// The indicator's window while it is on screen.
std::optional<unsigned long> indicator_window() {
    try {
        return std::stoul(run({"xdotool", "search", "--onlyvisible", "--name", "^Corvane Indicator$"}));
    } catch (const std::exception&) {
        return std::nullopt;  // xdotool fails when no window matches
    }
}

bool indicator_visible() { return indicator_window().has_value(); }

// The alpha (0-255) of pixels of a window with an alpha channel, as X holds them (without a
// compositing manager nothing blends them: a clear pixel is 0 in every channel). -1: no alpha.
std::vector<int> window_alpha(unsigned long window, const std::vector<std::pair<int, int>>& points) {
    std::vector<int> out(points.size(), -1);
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return out;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.depth == 32) {
        XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image != nullptr) {
            for (std::size_t i = 0; i < points.size(); ++i) {
                const unsigned long pixel = XGetPixel(image, points[i].first, points[i].second);
                out[i] = static_cast<int>((pixel >> 24) & 0xff);
            }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return out;
}

// Reads back the alpha of the indicator window at a corner, which a transparent window leaves
// clear, inside its pill (left of the bars) and in the pill's shadow, which must stay as light as
// the style sheet draws it.
std::string indicator_alpha() {
    const auto window = indicator_window();
    if (!window) return "no indicator window to read the alpha of";
    const auto alpha = window_alpha(*window, {{3, 3}, {92, 44}, {92, 66}});
    return "alpha (0-255): corner " + std::to_string(alpha[0]) + ", pill " + std::to_string(alpha[1]) +
           " (its background is 92 % opaque: 235), shadow below it " + std::to_string(alpha[2]);
}

// Captures the indicator's pill `count` times, `every` apart, and lays the pictures out, twice
// their size, in one PNG, each labelled with its time in ms, so a person can see how the bars move from
// one captured frame to the next. The window's pixels are taken as X holds them: premultiplied,
// so they read as drawn over black.
void capture_frames(const fs::path& png, int count, std::chrono::milliseconds every) {
    const auto found = indicator_window();
    if (!found) return;
    const unsigned long window = *found;
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        XCloseDisplay(display);
        return;
    }
    // The pill, centred in the window.
    constexpr unsigned PILL_BOX_WIDTH = 190;
    constexpr unsigned PILL_BOX_HEIGHT = 44;
    const int left = std::max(0, (attributes.width - static_cast<int>(PILL_BOX_WIDTH)) / 2);
    const int top = std::max(0, (attributes.height - static_cast<int>(PILL_BOX_HEIGHT)) / 2);
    const fs::path folder = png.parent_path() / png.stem();
    fs::create_directories(folder);
    // The labels in a font every desktop with GTK has: ImageMagick's default (Helvetica) needs
    // Ghostscript's fonts, which a fresh machine may lack.
    std::vector<std::string> montage{"montage", "-font", "DejaVu-Sans", "-label", "%t ms"};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(t0 + i * every);
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        XImage* image = XGetImage(display, window, left, top, PILL_BOX_WIDTH, PILL_BOX_HEIGHT, AllPlanes, ZPixmap);
        if (image == nullptr) continue;
        const fs::path frame = folder / (std::to_string(at.count()) + ".ppm");
        std::ofstream out(frame, std::ios::binary);
        out << "P6\n" << image->width << ' ' << image->height << "\n255\n";
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                out.put(static_cast<char>((pixel >> 16) & 0xff));
                out.put(static_cast<char>((pixel >> 8) & 0xff));
                out.put(static_cast<char>(pixel & 0xff));
            }
        }
        XDestroyImage(image);
        montage.push_back(frame.string());
    }
    XCloseDisplay(display);
    for (const auto& arg : {"-tile", "4x", "-geometry", "380x88+2+2", "-filter", "point", "-background", "gray40"})
        montage.emplace_back(arg);
    montage.push_back(png.string());
    run(montage);
}

IndicatorFigures measure_indicator(AppSession& session, const fs::path& work, const std::string& name) {
    constexpr auto LENGTH = 6s;
    const pid_t pid = session.app().pid();
    std::vector<pid_t> pids{pid};
    eventually(
        [&] {
            const auto helpers = descendants(pid);
            return std::any_of(helpers.begin(), helpers.end(),
                               [](pid_t p) { return process_name(p).rfind("WebKitWebProces", 0) == 0; });
        },
        20s);
    for (pid_t helper : descendants(pid)) pids.push_back(helper);

    IndicatorFigures figures;
    figures.at_rest = measure_phase(pids, LENGTH);

    const std::size_t dictations = session.log_count("dictation inserted");
    session.target().command("set ");
    key_down(ALT_RIGHT);
    if (!eventually(indicator_visible, 10s)) std::fprintf(stderr, "the indicator did not show\n");
    std::this_thread::sleep_for(300ms);  // its entry has played
    // Speech with its pauses over a real microphone's noise floor for the whole measurement, so
    // the levels move as they do for a user.
    std::vector<std::int16_t> voice = session.speech();
    const auto floor = noise(std::chrono::milliseconds(voice.size() / 16));
    for (std::size_t i = 0; i < voice.size() && i < floor.size(); ++i) {
        voice[i] = static_cast<std::int16_t>(std::clamp(voice[i] + floor[i], -32768, 32767));
    }
    const auto seconds_of_voice = static_cast<double>(voice.size()) / 16000.0;
    for (double queued = 0; queued < 10.0; queued += seconds_of_voice) session.sound().speak(voice);
    figures.shown = measure_phase(pids, LENGTH);
    figures.shown_png = work / (name + ".png");
    screenshot(figures.shown_png);
    figures.window_alpha = indicator_alpha();
    figures.frames_png = work / (name + "-frames.png");
    capture_frames(figures.frames_png, 24, 8ms);
    eventually([&] { return session.sound().idle(); }, 30s);
    key_up(ALT_RIGHT);
    eventually([&] { return session.log_count("dictation inserted") > dictations; }, 120s);
    if (!eventually([] { return !indicator_visible(); }, 10s)) std::fprintf(stderr, "the indicator did not hide\n");
    figures.hidden_png = work / (name + "-hidden.png");
    screenshot(figures.hidden_png);
    std::this_thread::sleep_for(1s);  // the end of the dictation has settled
    figures.hidden = measure_phase(pids, LENGTH);
    return figures;
}

void print_phase(const char* label, const Phase& phase) {
    std::printf("  %-34s %6.2f %% of a core (%.1f s, %s)\n", label, phase.total(), phase.seconds, phase.load.c_str());
    for (const auto& [process, u] : phase.processes) {
        if (u.percent < 0.05) continue;
        std::printf("      %-16s %6.2f %%: %s\n", process.c_str(), u.percent, top_threads(u, 10).c_str());
    }
}

void print_indicator(const std::string& app, const IndicatorFigures& figures) {
    std::printf("indicator, %s:\n", app.c_str());
    print_phase("at rest, microphone armed:", figures.at_rest);
    print_phase("shown, recording speech:", figures.shown);
    print_phase("after it hid:", figures.hidden);
    std::printf("  the indicator's own cost (shown − at rest): %.2f %% of a core\n",
                figures.shown.total() - figures.at_rest.total());
    std::printf("  screenshots: %s, %s; the window's %s\n", figures.shown_png.c_str(), figures.hidden_png.c_str(),
                figures.window_alpha.c_str());
    std::printf("  the window captured every 8 ms while recording: %s\n", figures.frames_png.c_str());
    std::fflush(stdout);
}

// `e2e_app_bench --indicator [other-executable...]`: only the indicator, for this build and the
// others given beside it, in alternating rounds so all see the same load.
int indicator_bench(const std::vector<fs::path>& apps, int rounds) {
    std::vector<std::vector<double>> costs(apps.size());  // the indicator's own cost, round by round
    std::vector<std::string> loads(apps.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < apps.size(); ++i) {
            const fs::path work =
                fs::path(E2E_WORK_DIR) / ("indicator-" + std::to_string(i) + "-round" + std::to_string(round + 1));
            AppSession session({work, apps[i], E2E_TARGET_WINDOW, CORVANE_FIXTURE_DIR}, SETTINGS);
            if (!eventually([&] { return session.log_count("mic armed") >= 1; }, 60s) ||
                !eventually([&] { return session.log_count("speech engine tiny loaded") >= 1; }, 60s)) {
                std::fprintf(stderr, "the application did not start\n%s", session.output().c_str());
                return 1;
            }
            std::this_thread::sleep_for(3s);  // pages drawn, start-up work done
            const auto figures = measure_indicator(session, work, "recording");
            std::printf("round %d ", round + 1);
            print_indicator(apps[i].string(), figures);
            costs[i].push_back(figures.shown.total() - figures.at_rest.total());
            loads[i] += (loads[i].empty() ? "" : "; ") + figures.shown.load;
        }
    }
    // The rounds side by side: on a shared machine one round alone says little.
    std::printf("the indicator's own cost over %d rounds, in %% of a core:\n", rounds);
    for (std::size_t i = 0; i < apps.size(); ++i) {
        std::string each;
        for (double cost : costs[i]) {
            char figure[32];
            std::snprintf(figure, sizeof figure, "%s%.2f", each.empty() ? "" : ", ", cost);
            each += figure;
        }
        std::printf("  %s: median %.2f (%s; while shown: %s)\n", apps[i].c_str(), percentile(costs[i], 0.5),
                    each.c_str(), loads[i].c_str());
    }
    std::fflush(stdout);
    return 0;
}

int bench(const std::set<std::string>& parts) {
    const auto wants = [&](const char* part) { return parts.empty() || parts.count(part) > 0; };
    const char* other_app = std::getenv("CORVANE_BENCH_APP");
    const fs::path app_path = other_app != nullptr ? fs::path(other_app) : fs::path(CORVANE_EXECUTABLE);
    const fs::path work = fs::path(E2E_WORK_DIR) / "bench";
    std::printf("application: %s\nat start: %s\n", app_path.c_str(), load_average().c_str());
    if (wants("startup") && startup_timeline({app_path}, work, 3) != 0) return 1;
    if (!wants("dictation") && !wants("indicator") && !wants("idle")) return 0;
    setenv("OMP_DISPLAY_ENV", "VERBOSE", 1);  // the application's libgomp reports its settings once
    AppSession session({work, app_path, E2E_TARGET_WINDOW, CORVANE_FIXTURE_DIR}, SETTINGS);
    const pid_t pid = session.app().pid();
    if (!eventually([&] { return session.log_count("mic armed") >= 1; }, 60s)) {
        std::fprintf(stderr, "the application did not start\n%s", session.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(5s);  // engines loaded, pages drawn
    std::printf("libgomp in the application: %s\n", openmp_wait(session).c_str());

    if (wants("dictation") && dictation_figures(session) != 0) return 1;
    const double peak_rss = status_mib(pid, "VmHWM");

    if (wants("indicator")) print_indicator(app_path.string(), measure_indicator(session, work, "recording"));

    // Idle, microphone armed, beside the bare stream; then paused.
    std::this_thread::sleep_for(3s);
    const double idle_rss = status_mib(pid, "VmRSS");
    if (wants("idle") && idle_figures(session, work) != 0) return 1;
    std::printf("resident memory: %.0f MiB idle, %.0f MiB peak\n", idle_rss, peak_rss);
    return 0;
}

}  // namespace
}  // namespace corvane::e2e

int main(int argc, char** argv) {
    const std::set<std::string> parts(argv + 1, argv + argc);
    try {
        if (argc >= 2 && std::string(argv[1]) == "--indicator") {
            std::vector<std::filesystem::path> apps;
            for (int i = 2; i < argc; ++i) apps.emplace_back(argv[i]);
            apps.emplace_back(CORVANE_EXECUTABLE);
            const char* rounds = std::getenv("CORVANE_BENCH_ROUNDS");
            return corvane::e2e::indicator_bench(apps, rounds != nullptr ? std::max(1, std::atoi(rounds)) : 2);
        }
        if (argc >= 2 && std::string(argv[1]) == "--startup") {
            std::vector<std::filesystem::path> apps;
            if (argc >= 3) apps.emplace_back(argv[2]);
            apps.emplace_back(CORVANE_EXECUTABLE);
            const char* rounds = std::getenv("CORVANE_BENCH_ROUNDS");
            return corvane::e2e::startup_timeline(apps, std::filesystem::path(E2E_WORK_DIR) / "startup",
                                                  rounds != nullptr ? std::max(1, std::atoi(rounds)) : 5);
        }
        return corvane::e2e::bench(parts);
    } catch (const std::exception& e) {  // caught, so every process the harness started is stopped
        std::fprintf(stderr, "app_bench: %s\n", e.what());
        return 1;
    }
}
