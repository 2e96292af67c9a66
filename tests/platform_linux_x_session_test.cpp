// The tests' private X server and their way of running a program on it (support/x_session.h): what
// it feeds a program and reads back, what it leaves to programs other threads start meanwhile, and
// a server that keeps taking clients while others come and go.
#include "fakes/scratch_dir.h"
#include "support/x_session.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// No program here opens the display; a name is enough.
constexpr const char* kDisplay = ":unused";

std::string bytes_of(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(RunProgram, FeedsAndReadsBackWhatEverTheProgramDoesWithItsInput) {
    const std::string large = bytes_of(1 << 20);
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string input;
        std::optional<std::string> output;
    } cases[] = {
        // More than either pipe holds: read back while it is still being fed.
        {"echoes a large input", {"cat"}, large, large},
        {"takes no input", {"sh", "-c", "echo hi"}, "", "hi\n"},
        // The program ends without reading: feeding it must neither wait nor raise SIGPIPE.
        {"ends without reading a large input", {"true"}, large, ""},
        {"reads a little, then ends", {"head", "-c", "3"}, large, "abc"},
        {"fails", {"sh", "-c", "exit 3"}, "x", std::nullopt},
        {"cannot be started", {"corvane-no-such-program"}, "x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::run_program(c.argv, kDisplay, c.input), c.output) << c.what;
    }
}

// The processes whose parent is this one and whose command line holds `marker`.
std::optional<pid_t> child_with(const std::string& marker) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        pid_t parent = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) parent = static_cast<pid_t>(std::stol(line.substr(5)));
        }
        const std::string cmdline = testing::ScratchDir::read(entry.path() / "cmdline").value_or("");
        if (parent == ::getpid() && cmdline.find(marker) != std::string::npos) return std::stoi(name);
    }
    return std::nullopt;
}

// What the descriptors of process `pid` refer to ("pipe:[…]", "socket:[…]", paths).
std::set<std::string> descriptors_of(pid_t pid, std::initializer_list<int> only = {}) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        if (only.size() != 0 && std::find(only.begin(), only.end(), std::stoi(fd.path().filename())) == only.end())
            continue;
        out.insert(fs::read_symlink(fd.path(), ec).string());
    }
    return out;
}

TEST(RunProgram, AProgramAnotherThreadStartsMeanwhileHoldsNoneOfItsEnds) {
    testing::ScratchDir scratch;
    const std::string go = (scratch / "go").string();
    // The program waits for the file `go`, so that the other program starts while it runs.
    auto running = std::async(std::launch::async, [&] {
        return testing::run_program({"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; echo done", go}, kDisplay,
                                    "input");
    });
    std::optional<pid_t> first;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(first = child_with(go)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(first) << "the first program did not start";
    const auto ends = descriptors_of(*first, {0, 1});

    // Started as any thread of a test starts a program: inheriting what is not close-on-exec.
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    pid_t other = -1;
    ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
    const auto held = descriptors_of(other);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    std::ofstream(go) << "";
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.get(), std::optional<std::string>("done\n"));
    for (const auto& end : ends) EXPECT_EQ(held.count(end), 0u) << "the other program holds " << end;
}

TEST(XServer, TurnsNoClientAwayWhileOthersComeAndGo) {
    testing::XServer server;
    ASSERT_TRUE(server.running());
    // Each probe is the only client while it runs: the last one leaving is what would reset a
    // server started without "-noreset", dropping a connection that comes meanwhile.
    std::atomic<bool> done{false};
    auto churn = std::async(std::launch::async, [&] {
        while (!done) (void)testing::run_program({"xdpyinfo"}, server.display());
    });
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        if (!testing::run_program({"xdpyinfo"}, server.display())) ++refused;
    }
    done = true;
    churn.get();
    EXPECT_EQ(refused, 0) << "of 200 connections";
}

}  // namespace
}  // namespace corvane
