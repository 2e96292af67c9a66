// One instance per user session, between real processes: on a private session bus, and with
// the lock in the data folder where no session bus is reachable.
#include <gtest/gtest.h>

#include "fakes/scratch_dir.h"
#include "support/child_process.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using corvane::testing::ChildProcess;

// A program whose output the test reads line by line.
std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = std::move(argv), .env = std::move(env), .read = ChildProcess::Options::Read::standard_output});
}

const std::string kAppId = "app.corvane.Corvane";

struct Launches {
    std::string bus_address;
    std::filesystem::path data_dir;

    std::unique_ptr<ChildProcess> launch() const {
        return start({CORVANE_INSTANCE_PROBE, kAppId, data_dir.string()}, {"DBUS_SESSION_BUS_ADDRESS=" + bus_address});
    }

    // A later launch: it says it is secondary and ends with status 0, and the first is asked.
    void expect_second_launch_activates(ChildProcess& first, const std::string& how) const {
        auto second = launch();
        EXPECT_EQ(second->line(), "secondary " + how);
        EXPECT_EQ(second->exit_status(), 0);
        EXPECT_EQ(first.line(), "activated");
    }
};

TEST(SingleInstance, SecondLaunchOnTheSessionBusActivatesTheFirst) {
    corvane::testing::ScratchDir dir;
    auto bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const auto address = bus->line();
    ASSERT_TRUE(address.has_value());
    Launches launches{*address, dir.path() / "data"};

    auto first = launches.launch();
    ASSERT_EQ(first->line(), "primary session bus");
    launches.expect_second_launch_activates(*first, "session bus");
    launches.expect_second_launch_activates(*first, "session bus");

    // A launch that cannot reach the bus still finds the first through the lock.
    Launches without_bus{"unix:path=" + (dir.path() / "no-bus").string(), launches.data_dir};
    without_bus.expect_second_launch_activates(*first, "lock");
}

TEST(SingleInstance, WithoutABusTheLockDecidesAndAKilledInstanceDoesNotBlock) {
    corvane::testing::ScratchDir dir;
    Launches launches{"unix:path=" + (dir.path() / "no-bus").string(), dir.path() / "fresh" / "data"};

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
