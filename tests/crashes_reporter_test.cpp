// The native-crash reporter for real: a probe program linked like corvane starts it and crashes;
// the report it leaves is read with the minidump package's stack walker (symbols from its
// dump_syms) and with lldb.
#include "crashes/envelope.h"
#include "crashes/minidump.h"
#include "crashes/reporter.h"
#include "fakes/scratch_dir.h"
#include "support/crash_probe.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSecret = "PROBE_SECRET=never-in-a-report-4f1c";
constexpr auto kDeadline = std::chrono::seconds(60);

std::string encode_base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

struct ProbeRun {
    int exit_code = -1;  // when the probe exited
    int signal = 0;      // when a signal ended it
    pid_t reporter = 0;
    std::string output;
};

// Waits for `pid` until the deadline; kills it (and fails) when it does not end. -1: not ours.
int wait_for(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "process " << pid << " did not end";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The process that traces `pid` (0: none), from /proc.
pid_t tracer_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("TracerPid:")) return static_cast<pid_t>(std::stol(line.substr(10)));
    }
    return 0;
}

class ReporterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The reporter outlives the probe by a moment; as subreaper this test reaps it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    fs::path pending() const { return data_home_ / "app.corvane.Corvane" / "crashes" / "pending"; }

    std::vector<fs::path> reports() const {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(pending(), ignored)) found.push_back(entry.path());
        return found;
    }

    struct Started {
        pid_t pid = -1;
        int output = -1;  // the read end of the probe's (and its reporter's) standard output
    };

    // Starts the probe in `mode` with its own data directory.
    Started start_probe(const std::string& mode) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).starts_with("XDG_DATA_HOME=")) continue;
            env_text.emplace_back(*e);
        }
        env_text.push_back("XDG_DATA_HOME=" + data_home_.string());
        env_text.emplace_back(kSecret);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::string program = CORVANE_CRASH_PROBE;
        std::string mode_arg = mode;
        char* argv[] = {program.data(), mode_arg.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        return {pid, out[0]};
    }

    // Runs the probe in `mode` with its own data directory and collects what it left.
    ProbeRun run_probe(const std::string& mode, int* reporter_status = nullptr) {
        const auto [pid, output] = start_probe(mode);
        const auto deadline = Clock::now() + kDeadline;
        ProbeRun run;
        // The reporter holds the same output: end of file means both have ended.
        char buffer[4096];
        for (;;) {
            pollfd wait{output, POLLIN, 0};
            if (::poll(&wait, 1, 100) > 0) {
                ssize_t got = ::read(output, buffer, sizeof(buffer));
                if (got <= 0) break;
                run.output.append(buffer, static_cast<std::size_t>(got));
            }
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "probe output never ended";
                break;
            }
        }
        ::close(output);
        int status = wait_for(pid, deadline);
        if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
        std::smatch ready;
        if (std::regex_search(run.output, ready, std::regex("ready (\\d+)"))) {
            run.reporter = std::stoi(ready[1]);
            int reporter = wait_for(run.reporter, deadline);
            if (reporter_status != nullptr) *reporter_status = reporter;
        }
        return run;
    }

    static std::string command_output(const std::string& command) {
        std::string text;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return text;
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof(buffer), pipe)) text.append(buffer, got);
        ::pclose(pipe);
        return text;
    }

    // The probe's symbols in the layout the stack walker looks up (<name>/<id>/<name>.sym).
    fs::path symbols() {
        std::string sym = command_output(std::string(CORVANE_MINIDUMP_TOOLS_DIR) + "/dump_syms " + CORVANE_CRASH_PROBE +
                                         " 2>/dev/null");
        std::istringstream first(sym.substr(0, sym.find('\n')));
        std::string word, os, arch, id, name;
        first >> word >> os >> arch >> id >> name;
        EXPECT_EQ(word, "MODULE");
        scratch_.write(fs::path("symbols") / name / id / (name + ".sym"), sym);
        return scratch_ / "symbols";
    }

    // The function names of the crashed thread's frames, top first, as the stack walker reads them.
    std::vector<std::string> crashed_frames(const fs::path& dump) {
        std::string walk = command_output(std::string(CORVANE_MINIDUMP_TOOLS_DIR) + "/minidump_stackwalk " +
                                          dump.string() + " " + symbols().string() + " 2>/dev/null");
        std::vector<std::string> frames;
        std::istringstream lines(walk);
        std::string line;
        bool in_crashed = false;
        const std::regex frame(R"(^\s*\d+\s+(\S+?)(?:\s|$))");
        while (std::getline(lines, line)) {
            if (line.starts_with("Thread ")) {
                if (in_crashed) break;
                in_crashed = line.find("(crashed)") != std::string::npos;
                continue;
            }
            std::smatch m;
            if (in_crashed && std::regex_search(line, m, frame)) frames.push_back(m[1]);
        }
        EXPECT_FALSE(frames.empty()) << walk;
        return frames;
    }

    static crashes::Envelope envelope_of(const fs::path& report) {
        EXPECT_EQ(report.extension(), ".envelope");
        auto text = corvane::testing::ScratchDir::read(report);
        EXPECT_TRUE(text.has_value());
        auto envelope = crashes::parse_envelope(text.value_or(""));
        EXPECT_TRUE(envelope.ok()) << envelope.error().chain();
        return envelope.ok() ? envelope.value() : crashes::Envelope{};
    }

    static const crashes::EnvelopeItem* item_of(const crashes::Envelope& envelope, std::string_view type) {
        for (const auto& item : envelope.items) {
            if (item.header.value("type", "") == type) return &item;
        }
        return nullptr;
    }

    // The minidump attached to a report.
    static std::vector<std::byte> minidump_of(const fs::path& report) {
        auto envelope = envelope_of(report);
        const auto* item = item_of(envelope, "attachment");
        if (item == nullptr) {
            ADD_FAILURE() << "no attachment in " << report;
            return {};
        }
        EXPECT_EQ(item->header.value("attachment_type", ""), "event.minidump");
        EXPECT_EQ(item->header.value("filename", ""), "minidump.dmp");
        auto bytes = std::as_bytes(std::span(item->payload));
        return {bytes.begin(), bytes.end()};
    }

    static util::Json event_of(const fs::path& report) {
        const auto envelope = envelope_of(report);
        const auto* item = item_of(envelope, "event");
        return item != nullptr ? util::Json::parse(item->payload) : util::Json();
    }

    fs::path save_minidump(const std::vector<std::byte>& dump) {
        return scratch_.write("extracted.dmp",
                              std::string_view(reinterpret_cast<const char*>(dump.data()), dump.size()));
    }

    corvane::testing::ScratchDir scratch_;
    fs::path data_home_ = scratch_ / "data";
};

TEST_F(ReporterTest, EachWayOfCrashingLeavesOneReportWhoseStackShowsTheCrashingFunction) {
    struct Case {
        const char* mode;
        int signal;
        const char* function;
        bool frame_zero;  // else the first of the probe's frames, under abort's own in libc
    } cases[] = {
        {"null-write", SIGSEGV, "crash_by_null_write", true},
        {"abort", SIGABRT, "crash_by_abort", false},
        {"worker-null-write", SIGSEGV, "crash_by_null_write", true},
        {"stack-overflow", SIGSEGV, "crash_by_stack_overflow", true},
        {"worker-stack-overflow", SIGSEGV, "crash_by_stack_overflow", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.mode);
        fs::remove_all(data_home_);
        int reporter_status = -1;
        ProbeRun run = run_probe(tc.mode, &reporter_status);
        EXPECT_EQ(run.signal, tc.signal) << run.output;
        EXPECT_TRUE(WIFEXITED(reporter_status) && WEXITSTATUS(reporter_status) == 0)
            << "reporter status " << reporter_status;
        auto found = reports();
        ASSERT_EQ(found.size(), 1u);

        auto dump = minidump_of(found.front());
        EXPECT_LE(dump.size(), crashes::reporter::kMinidumpSizeLimit);
        auto streams = crashes::minidump::read_directory(dump);
        ASSERT_TRUE(streams.ok());
        for (const auto& stream : *streams) {
            EXPECT_NE(stream.type, crashes::minidump::kLinuxEnviron);
            EXPECT_NE(stream.type, crashes::minidump::kLinuxCmdLine);
            EXPECT_NE(stream.type, crashes::minidump::kLinuxAuxv);
        }
        std::string_view text(reinterpret_cast<const char*>(dump.data()), dump.size());
        EXPECT_EQ(text.find(kSecret), std::string_view::npos) << "the environment leaked into the dump";

        auto frames = crashed_frames(save_minidump(dump));
        ASSERT_FALSE(frames.empty());
        const std::string module = "corvane_crash_probe!";
        auto ours = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.starts_with(module); });
        ASSERT_NE(ours, frames.end()) << ::testing::PrintToString(frames);
        EXPECT_EQ(*ours, module + tc.function) << ::testing::PrintToString(frames);
        if (tc.frame_zero) {
            EXPECT_EQ(ours, frames.begin()) << ::testing::PrintToString(frames);
        }
    }
}

TEST_F(ReporterTest, TextOnTheStacksOfTheCrashingAndOtherThreadsNeverReachesTheMinidump) {
    ProbeRun run = run_probe("stack-marker");
    ASSERT_EQ(run.signal, SIGSEGV) << run.output;
    auto found = reports();
    ASSERT_EQ(found.size(), 1u);
    auto dump = minidump_of(found.front());
    std::string_view text(reinterpret_cast<const char*>(dump.data()), dump.size());
    const std::string_view marker = corvane::testing::kStackMarker;
    for (std::string_view piece : {marker, marker.substr(0, 8), marker.substr(8, 8), marker.substr(24)}) {
        EXPECT_EQ(text.find(piece), std::string_view::npos) << "stack text in the dump: " << piece;
    }
    // What the stack walk needs survives: the crashing frame and its caller are named.
    auto frames = crashed_frames(save_minidump(dump));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0], "corvane_crash_probe!crash_by_null_write") << ::testing::PrintToString(frames);
    EXPECT_EQ(frames[1], "corvane_crash_probe!crash_with_marker_on_stack") << ::testing::PrintToString(frames);
}

// The reporter stops every thread of the app while it dumps it. Killed at any moment of that
// (the out-of-memory killer, a session ending), it must leave the app running on to its end:
// the app then dies of its own signal, without a report.
TEST_F(ReporterTest, AReporterKilledAtAnyMomentOfADumpNeverLeavesTheAppStopped) {
    std::mt19937 random(std::random_device{}());
    // The reporter stops the app's 49 threads one by one in the first few milliseconds of the dump,
    // then reads their memory for a hundred milliseconds or more: most kills land among the stops.
    std::uniform_int_distribution<int> delay_us(0, 4'000);
    // Attempts go on until this many kills landed inside a dump: on a busy machine more of them
    // go by unseen (below), and the test makes more attempts instead of proving less.
    constexpr int kKillsInDumps = 25;
    constexpr int kMostAttempts = 200;
    const auto give_up = Clock::now() + std::chrono::seconds(150);
    int attempts = 0;
    int killed_in_dump = 0;
    for (; killed_in_dump < kKillsInDumps && attempts < kMostAttempts && Clock::now() < give_up; ++attempts) {
        SCOPED_TRACE(attempts);
        fs::remove_all(data_home_);
        const auto [pid, output] = start_probe("many-threads-null-write");
        ASSERT_GT(pid, 0);
        const auto deadline = Clock::now() + kDeadline;
        std::string text;
        pid_t reporter = 0;
        std::smatch ready;
        char buffer[4096];
        while (text.find("fault ") == std::string::npos && Clock::now() < deadline) {
            pollfd wait{output, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) continue;
            ssize_t got = ::read(output, buffer, sizeof(buffer));
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(output);
        if (std::regex_search(text, ready, std::regex("ready (\\d+)"))) reporter = std::stoi(ready[1]);
        ASSERT_GT(reporter, 0) << text;
        ASSERT_NE(text.find("fault "), std::string::npos) << text;

        // The dump has begun once the reporter traces the app; it is killed a random moment later.
        // On a busy machine this thread can be off the processor for the whole dump: the app has
        // then ended, dumped, before a kill could land in the dump, and the attempt shows nothing.
        int status = 0;
        bool ended_unseen = false;
        while (tracer_of(pid) != reporter) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended_unseen = true;
                break;
            }
            ASSERT_LT(Clock::now(), deadline) << "the reporter never began the dump";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (ended_unseen) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
            ::kill(reporter, SIGKILL);
            ::waitpid(reporter, nullptr, 0);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        // The kill lands inside the dump when the reporter still traces the app just before it
        // and never finishes the report (a kill after the dump finds the report stored).
        const bool traced_at_kill = tracer_of(pid) == reporter;
        ::kill(reporter, SIGKILL);
        const auto ends_by = Clock::now() + std::chrono::seconds(15);
        for (;;) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (Clock::now() > ends_by) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ::waitpid(reporter, nullptr, 0);
                FAIL() << "the app was left stopped";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
        ::waitpid(reporter, nullptr, 0);
        if (traced_at_kill && reports().empty()) ++killed_in_dump;
    }
    // A reporter that never traced the app would let every attempt end unseen.
    EXPECT_GE(killed_in_dump, kKillsInDumps)
        << "of " << attempts << " attempts, only " << killed_in_dump << " killed the reporter inside a dump";
}

TEST_F(ReporterTest, LldbOpensTheMinidump) {
    ProbeRun run = run_probe("null-write");
    ASSERT_EQ(run.signal, SIGSEGV);
    auto found = reports();
    ASSERT_EQ(found.size(), 1u);
    fs::path dump = save_minidump(minidump_of(found.front()));
    std::string bt = command_output("lldb-14 --batch -o 'target create --core " + dump.string() + " " +
                                    CORVANE_CRASH_PROBE + "' -o bt 2>/dev/null");
    EXPECT_NE(bt.find("stop reason = signal SIGSEGV"), std::string::npos) << bt;
    EXPECT_NE(bt.find("frame #0"), std::string::npos) << bt;
    EXPECT_NE(bt.find("crash_by_null_write"), std::string::npos) << bt;
}

TEST_F(ReporterTest, TheReportIsAFatalEventWithTheAppsTagsThatAnIndependentParserReads) {
    ProbeRun run = run_probe("tags");
    ASSERT_EQ(run.signal, SIGSEGV) << run.output;
    auto found = reports();
    ASSERT_EQ(found.size(), 1u);
    util::Json event = event_of(found.front());
    EXPECT_EQ(event.value("level", ""), "fatal");
    EXPECT_EQ(event["tags"].value("tier", ""), "B");
    EXPECT_EQ(event["tags"].value("engine", ""), "whisper/base");
    EXPECT_EQ(event["exception"]["values"][0].value("type", ""), "SIGSEGV");
    EXPECT_EQ(event["exception"]["values"][0]["mechanism"].value("type", ""), "minidump");

    // The envelope parser of @sentry/core reads the same items (tests/node/envelope.test.mjs).
    auto envelope = envelope_of(found.front());
    util::Json entry{{"file", found.front().filename().string()},
                     {"event_id", envelope.event_id->simple()},
                     {"items", util::Json::array()}};
    for (const auto& item : envelope.items) {
        util::Json want{
            {"type", item.header["type"]}, {"length", item.payload.size()}, {"base64", encode_base64(item.payload)}};
        if (item.header.contains("filename")) {
            want["filename"] = item.header["filename"];
            want["attachment_type"] = item.header["attachment_type"];
        }
        entry["items"].push_back(want);
    }
    scratch_.write("manifest.json", util::Json{{"envelopes", util::Json::array({entry})}}.dump());
    fs::copy_file(found.front(), scratch_ / found.front().filename());
    const std::string command = "cd '" + std::string(CORVANE_SOURCE_DIR) + "/tests/node' && CORVANE_ENVELOPE_DIR='" +
                                scratch_.path().string() + "' node --test envelope.test.mjs >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(ReporterTest, AProgrammingErrorAlreadyReportedInProcessIsNotReportedAgainForItsAbort) {
    ProbeRun run = run_probe("programming-error");
    EXPECT_EQ(run.signal, SIGABRT) << run.output;
    auto found = reports();
    ASSERT_EQ(found.size(), 1u);
    const auto envelope = envelope_of(found.front());
    EXPECT_EQ(item_of(envelope, "attachment"), nullptr) << "only the in-process report";
    EXPECT_EQ(event_of(found.front())["exception"]["values"][0].value("type", ""), "ProgrammingError");
}

TEST_F(ReporterTest, AKilledReporterLeavesTheAppToDieOfItsOwnSignalWithoutAReport) {
    ProbeRun run = run_probe("kill-reporter");
    EXPECT_EQ(run.signal, SIGSEGV) << run.output;
    EXPECT_TRUE(reports().empty());
    auto log = corvane::testing::ScratchDir::read(data_home_ / "app.corvane.Corvane" / "corvane.log").value_or("");
    const std::string warning = "crash reporter ended: killed by signal 9 — native crash minidumps disabled";
    auto first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("crash reporter ended", first + 1), std::string::npos) << "one warning only:\n" << log;
}

TEST_F(ReporterTest, ANormalQuitLeavesNoReportAndTheReporterExitsZero) {
    int reporter_status = -1;
    ProbeRun run = run_probe("quit", &reporter_status);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("idle 1"), std::string::npos) << run.output;
    ASSERT_GT(run.reporter, 0);
    EXPECT_TRUE(WIFEXITED(reporter_status) && WEXITSTATUS(reporter_status) == 0) << reporter_status;
    EXPECT_TRUE(reports().empty());
}

TEST(ReporterArgs, TheServerSwitchNamesTheInheritedDescriptor) {
    struct Case {
        std::vector<std::string> args;
        int fd;
    } cases[] = {
        {{"corvane"}, -1},
        {{"corvane", "--verbose"}, -1},
        {{"corvane", "--crash-reporter-server=7"}, 7},
        {{"corvane", "x", "--crash-reporter-server=12"}, 12},
        {{"corvane", "--crash-reporter-server"}, -2},
        {{"corvane", "--crash-reporter-server="}, -2},
        {{"corvane", "--crash-reporter-server=7x"}, -2},
        {{"corvane", "--crash-reporter-server=-3"}, -2},
        {{"corvane", "--crash-reporter-serverX=3"}, -2},
    };
    for (auto& tc : cases) {
        std::vector<char*> argv;
        for (auto& a : tc.args) argv.push_back(a.data());
        EXPECT_EQ(crashes::reporter::server_fd_from_args(static_cast<int>(argv.size()), argv.data()), tc.fd)
            << ::testing::PrintToString(tc.args);
    }
}

}  // namespace
