// One instance per user session, between real processes: on a private session bus, and with
// the lock in the data folder where no session bus is reachable.
#include <gtest/gtest.h>

#include "fakes/scratch_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A child process whose standard output is read line by line; killed by its id when destroyed.
class Child {
public:
    Child(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
        }
        for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Child() {
        kill();
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd pfd{out_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The exit status once it has ended within `limit`.
    std::optional<int> exit_status(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

const std::string kAppId = "app.corvane.Corvane";

struct Launches {
    std::map<std::string, std::string> env;
    std::filesystem::path data_dir;

    std::unique_ptr<Child> launch() const {
        return std::make_unique<Child>(std::vector<std::string>{CORVANE_INSTANCE_PROBE, kAppId, data_dir.string()},
                                       env);
    }

    // A later launch: it says it is secondary and ends with status 0, and the first is asked.
    void expect_second_launch_activates(Child& first, const std::string& how) const {
        auto second = launch();
        EXPECT_EQ(second->line(), "secondary " + how);
        EXPECT_EQ(second->exit_status(), 0);
        EXPECT_EQ(first.line(), "activated");
    }
};

TEST(SingleInstance, SecondLaunchOnTheSessionBusActivatesTheFirst) {
    corvane::testing::ScratchDir dir;
    Child bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {});
    const auto address = bus.line();
    ASSERT_TRUE(address.has_value());
    Launches launches{{{"DBUS_SESSION_BUS_ADDRESS", *address}}, dir.path() / "data"};

    auto first = launches.launch();
    ASSERT_EQ(first->line(), "primary session bus");
    launches.expect_second_launch_activates(*first, "session bus");
    launches.expect_second_launch_activates(*first, "session bus");

    // A launch that cannot reach the bus still finds the first through the lock.
    Launches without_bus{{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}},
                         launches.data_dir};
    without_bus.expect_second_launch_activates(*first, "lock");
}

TEST(SingleInstance, WithoutABusTheLockDecidesAndAKilledInstanceDoesNotBlock) {
    corvane::testing::ScratchDir dir;
    Launches launches{{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}},
                      dir.path() / "fresh" / "data"};

    auto first = launches.launch();
    ASSERT_EQ(first->line(), "primary lock");
    launches.expect_second_launch_activates(*first, "lock");

    first->kill();  // leaves its lock file and socket behind
    ASSERT_TRUE(std::filesystem::exists(launches.data_dir / "corvane.lock"));
    auto next = launches.launch();
    ASSERT_EQ(next->line(), "primary lock");
    launches.expect_second_launch_activates(*next, "lock");
}

}  // namespace
