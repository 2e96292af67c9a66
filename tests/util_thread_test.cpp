#include "util/channel.h"
#include "util/guarded.h"
#include "util/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace corvane::util {
namespace {

using namespace std::chrono_literals;

struct Fault {
    std::string thread;
    std::string what;
    std::string backtrace;
};

// Routes every fault into a channel for the duration of one test.
class SpawnTest : public ::testing::Test {
protected:
    SpawnTest() : faults_(channel<Fault>()) {
        set_fault_hook([tx = faults_.first](const std::string& thread, const std::string& what,
                                            const std::string& backtrace) mutable {
            tx.send(Fault{thread, what, backtrace});
        });
    }
    ~SpawnTest() override { set_fault_hook(nullptr); }

    Fault next_fault() {
        Fault fault;
        EXPECT_EQ(faults_.second.recv_timeout(10s, fault), RecvStatus::Value) << "no fault reported";
        return fault;
    }

    std::pair<Sender<Fault>, Receiver<Fault>> faults_;
};

__attribute__((noinline)) void fail_invariant_in_named_function() {
    throw ProgrammingError("slot missing");
}

TEST_F(SpawnTest, NamesTheThreadForTheOsAndForReports) {
    auto [tx, rx] = oneshot<std::pair<std::string, std::string>>();
    ASSERT_TRUE(spawn("level-emitter", [tx = tx]() mutable {
        char os_name[32] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        tx.send({os_name, current_thread_name()});
    }));
    auto names = rx.recv_timeout(10s);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->first, "level-emitter");
    EXPECT_EQ(names->second, "level-emitter");
}

TEST_F(SpawnTest, LongNameIsCutToFifteenBytesForTheOsOnly) {
    auto [tx, rx] = oneshot<std::pair<std::string, std::string>>();
    ASSERT_TRUE(spawn("a-very-long-thread-name", [tx = tx]() mutable {
        char os_name[32] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        tx.send({os_name, current_thread_name()});
    }));
    auto names = rx.recv_timeout(10s);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->first, "a-very-long-thr");
    EXPECT_EQ(names->second, "a-very-long-thread-name");
}

TEST_F(SpawnTest, ProgrammingErrorEndsOnlyThatThreadAndReachesTheHookWithItsBacktrace) {
    ASSERT_TRUE(spawn("pipeline", [] { fail_invariant_in_named_function(); }));
    Fault fault = next_fault();
    EXPECT_EQ(fault.thread, "pipeline");
    EXPECT_EQ(fault.what, "slot missing");
    EXPECT_NE(fault.backtrace.find("fail_invariant_in_named_function"), std::string::npos) << fault.backtrace;

    // The process goes on: another thread still runs to completion.
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(spawn("after", [tx = tx]() mutable { tx.send(7); }));
    EXPECT_EQ(rx.recv_timeout(10s), 7);
}

TEST_F(SpawnTest, OtherExceptionsAreReportedWithoutBacktrace) {
    ASSERT_TRUE(spawn("hotkeys", [] { throw std::runtime_error("tap failed"); }));
    Fault fault = next_fault();
    EXPECT_EQ(fault.thread, "hotkeys");
    EXPECT_EQ(fault.what, "tap failed");
    EXPECT_TRUE(fault.backtrace.empty());

    ASSERT_TRUE(spawn("", [] { throw 42; }));
    fault = next_fault();
    EXPECT_EQ(fault.thread, "<unnamed>");
    EXPECT_EQ(fault.what, "unknown exception");
}

TEST_F(SpawnTest, ThreadEndedByProgrammingErrorPoisonsTheLockItHeld) {
    auto shared = std::make_shared<Guarded<int>>(1);
    ASSERT_TRUE(spawn("writer", [shared] {
        auto guard = shared->lock();
        **guard = 2;
        throw ProgrammingError("half-way");
    }));
    next_fault();
    auto again = shared->lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().outer(), "poisoned");
}

TEST_F(SpawnTest, AThrowingHookDoesNotTakeTheReporterDown) {
    set_fault_hook([](const std::string&, const std::string&, const std::string&) { throw std::runtime_error("x"); });
    auto [tx, rx] = oneshot<bool>();
    ASSERT_TRUE(spawn("reporter", [tx = tx]() mutable {
        report_fault("reporter", "first", "");
        tx.send(true);
    }));
    EXPECT_EQ(rx.recv_timeout(10s), true);
}

TEST(ProgrammingErrorTest, CopiesShareTheBacktraceAndKeepTheMessage) {
    try {
        fail_invariant_in_named_function();
        FAIL() << "no throw";
    } catch (const ProgrammingError& e) {
        ProgrammingError copy = e;
        EXPECT_STREQ(copy.what(), "slot missing");
        EXPECT_EQ(&copy.backtrace(), &e.backtrace());
        EXPECT_NE(e.backtrace().find("fail_invariant_in_named_function"), std::string::npos);
    }
}

TEST(ProgrammingErrorTest, CurrentThreadNameOfTheMainThreadIsMain) {
    EXPECT_EQ(current_thread_name(), "main");
}

void terminate_with_programming_error() noexcept {
    // The noexcept boundary turns the throw into std::terminate.
    [] { throw ProgrammingError("fatal invariant"); }();
}

TEST(TerminateHandlerDeathTest, ReportsTheFaultOnceBeforeAborting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests left detached threads behind
    EXPECT_DEATH(
        {
            set_fault_hook([](const std::string& thread, const std::string& what, const std::string&) {
                std::fprintf(stderr, "reported %s on %s\n", what.c_str(), thread.c_str());
            });
            install_terminate_handler();
            install_terminate_handler();  // a second install must not chain the handler to itself
            terminate_with_programming_error();
        },
        "reported fatal invariant on main");
}

}  // namespace
}  // namespace corvane::util
