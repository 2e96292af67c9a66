// One instance per user session, between real processes: on a private session bus, and with
// the lock in the data folder where no session bus is reachable; and what a later launch says
// when the running instance cannot answer or the lock cannot be used.
#include <gtest/gtest.h>

#include "fakes/scratch_dir.h"
#include "support/child_process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;

// A program whose output the test reads line by line.
std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = std::move(argv), .env = std::move(env), .read = ChildProcess::Options::Read::standard_output});
}

const std::string kAppId = "app.corvane.Corvane";
const std::string kAsked = "Corvane is already running: it was asked to show its settings window.";

// A private session bus, stopped with the test.
struct Bus {
    std::unique_ptr<ChildProcess> daemon = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    std::string address = daemon->line().value_or("");
};

struct Launches {
    std::string bus_address;
    fs::path data_dir;
    std::chrono::milliseconds answer_limit = 3000ms;

    static Launches without_bus(const corvane::testing::ScratchDir& dir, fs::path data_dir) {
        return {"unix:path=" + (dir / "no-bus").string(), std::move(data_dir)};
    }

    std::unique_ptr<ChildProcess> launch() const {
        return start({CORVANE_INSTANCE_PROBE, kAppId, data_dir.string(), std::to_string(answer_limit.count())},
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus_address});
    }

    // A later launch: it says it is secondary, that it asked, and ends with status 0; the first
    // is asked.
    void expect_second_launch_activates(ChildProcess& first, const std::string& how) const {
        auto second = launch();
        EXPECT_EQ(second->line(), "secondary " + how + " asked");
        EXPECT_EQ(second->line(), kAsked);
        EXPECT_EQ(second->exit_status(), 0);
        EXPECT_EQ(first.line(), "activated");
    }
};

// The lines a launch printed, once it ended; its exit status first.
struct Ended {
    std::optional<int> status;
    std::string first;
    std::string said;
};

Ended run_to_end(ChildProcess& launch, std::chrono::milliseconds limit) {
    Ended ended;
    ended.first = launch.line(limit).value_or("");
    ended.said = launch.line(limit).value_or("");
    ended.status = launch.exit_status(limit);
    return ended;
}

TEST(SingleInstance, SecondLaunchOnTheSessionBusActivatesTheFirst) {
    corvane::testing::ScratchDir dir;
    Bus bus;
    ASSERT_FALSE(bus.address.empty());
    Launches launches{bus.address, dir.path() / "data"};

    auto first = launches.launch();
    ASSERT_EQ(first->line(), "primary session bus");
    launches.expect_second_launch_activates(*first, "session bus");
    launches.expect_second_launch_activates(*first, "session bus");

    // A launch that cannot reach the bus still finds the first through the lock.
    Launches without_bus = Launches::without_bus(dir, launches.data_dir);
    without_bus.expect_second_launch_activates(*first, "lock");
}

TEST(SingleInstance, WithoutABusTheLockDecidesAndAKilledInstanceDoesNotBlock) {
    corvane::testing::ScratchDir dir;
    Launches launches = Launches::without_bus(dir, dir.path() / "fresh" / "data");

    auto first = launches.launch();
    ASSERT_EQ(first->line(), "primary lock");
    launches.expect_second_launch_activates(*first, "lock");

    first->kill();  // leaves its lock file and socket behind
    ASSERT_TRUE(fs::exists(launches.data_dir / "corvane.lock"));
    auto next = launches.launch();
    ASSERT_EQ(next->line(), "primary lock");
    launches.expect_second_launch_activates(*next, "lock");
}

// A stopped instance (or one whose loop is busy) takes no request: later launches end within
// their limit, say so, and never claim to have asked; once it runs again it opens no window for
// launches that gave up, and answers the next one.
TEST(SingleInstance, LaterLaunchesOfAStoppedInstanceEndInTimeAndSayItDidNotAnswer) {
    corvane::testing::ScratchDir dir;
    Bus bus;
    ASSERT_FALSE(bus.address.empty());
    struct Case {
        const char* name;
        Launches launches;
        std::string how;
    };
    const std::vector<Case> cases = {
        {"without a bus", Launches::without_bus(dir, dir.path() / "lock-only"), "lock"},
        {"on the bus", Launches{bus.address, dir.path() / "bus"}, "session bus"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.launches.answer_limit = 1000ms;
        auto first = c.launches.launch();
        ASSERT_EQ(first->line(), "primary " + c.how);
        ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);

        // More than the socket's queue holds, all at once: the last ones are refused at once.
        std::vector<std::unique_ptr<ChildProcess>> later;
        for (int i = 0; i < 12; ++i) later.push_back(c.launches.launch());
        for (auto& launch : later) {
            const Ended ended = run_to_end(*launch, 30s);
            EXPECT_EQ(ended.first, "secondary " + c.how + " unanswered");
            EXPECT_NE(ended.said.find("did not answer"), std::string::npos) << ended.said;
            EXPECT_EQ(ended.status, std::optional<int>(1)) << "a launch that did not end in time blocks";
        }

        ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
        c.launches.answer_limit = 3000ms;
        auto next = c.launches.launch();
        EXPECT_EQ(next->line(), "secondary " + c.how + " asked");
        EXPECT_EQ(next->exit_status(), 0);
        first->kill();
        const std::string shown = first->output();
        if (c.how == "lock") {
            EXPECT_EQ(shown, "activated\n") << "a launch that gave up still had the window opened";
        } else {
            // A call on the bus cannot be withdrawn: the instance handles it once it runs again,
            // which is why the line says the window "may not open".
            EXPECT_NE(shown.find("activated\n"), std::string::npos);
        }
    }
}

// Where neither the bus nor the lock can tell, a launch does not become a second instance.
TEST(SingleInstance, ALaunchThatCanUseNeitherTheBusNorTheLockDoesNotRunAndSaysWhy) {
    corvane::testing::ScratchDir dir;
    struct Case {
        const char* name;
        fs::path data_dir;
        std::string because;
    };
    const std::vector<Case> cases = {
        {"a folder named corvane.lock", dir.path() / "folder-lock", "Is a directory"},
        {"a file where the data folder must be", dir.path() / "file-data", "Not a directory"},
        {"a symbolic link named corvane.lock", dir.path() / "linked-lock", "symbolic link"},
    };
    fs::create_directories(cases[0].data_dir / "corvane.lock");
    dir.write("file-data", "not a folder");
    fs::create_directories(cases[2].data_dir);
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere" / "created-through-the-link", cases[2].data_dir / "corvane.lock");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto launch = Launches::without_bus(dir, c.data_dir).launch();
        const Ended ended = run_to_end(*launch, 20s);
        EXPECT_EQ(ended.first, "undecided");
        EXPECT_NE(ended.said.find("cannot tell whether it is already running"), std::string::npos) << ended.said;
        EXPECT_NE(ended.said.find(c.because), std::string::npos) << ended.said;
        EXPECT_EQ(ended.status, std::optional<int>(1));
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "created-through-the-link"))
        << "the lock was opened through a symbolic link";
}

// With a bus, the bus decides even when the lock cannot be used; a launch without the bus then
// cannot find that instance and does not run beside it.
TEST(SingleInstance, AnInstanceWhoseLockCannotBeUsedIsNeverJoinedByASecondPrimary) {
    corvane::testing::ScratchDir dir;
    Bus bus;
    ASSERT_FALSE(bus.address.empty());
    const fs::path data_dir = dir.path() / "data";
    fs::create_directories(data_dir / "corvane.lock");
    Launches launches{bus.address, data_dir};

    auto first = launches.launch();
    ASSERT_EQ(first->line(), "primary session bus");
    launches.expect_second_launch_activates(*first, "session bus");
    auto without_bus = Launches::without_bus(dir, data_dir).launch();
    EXPECT_EQ(run_to_end(*without_bus, 20s).first, "undecided");
}

// A folder where the socket must be: the instance runs, but a later launch without a bus cannot
// ask it, and says so instead of claiming it asked.
TEST(SingleInstance, ASocketThatIsAFolderIsNeverReportedAsAsked) {
    corvane::testing::ScratchDir dir;
    const fs::path data_dir = dir.path() / "data";
    fs::create_directories(data_dir / "corvane.sock");
    Launches launches = Launches::without_bus(dir, data_dir);

    auto first = launches.launch();
    ASSERT_EQ(first->line(), "primary lock");
    auto second = launches.launch();
    const Ended ended = run_to_end(*second, 20s);
    EXPECT_EQ(ended.first, "secondary lock unanswered");
    EXPECT_NE(ended.said.find("cannot be asked to show its settings window"), std::string::npos) << ended.said;
    EXPECT_NE(ended.said.find("corvane.sock"), std::string::npos) << ended.said;
    EXPECT_EQ(ended.status, std::optional<int>(1));
}

}  // namespace
