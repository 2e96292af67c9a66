/*
 * Tests the threading utilities. spawn() names threads for the OS and for reports, and routes
 * exceptions to the fault hook (ProgrammingError with a backtrace, other exceptions without) while
 * the process goes on. Also covered: Guarded locks poisoned by a faulting thread, a hook that
 * throws, wait_idle() counting workers but not services, catch_boundary() turning faults into
 * Errors, ProgrammingError copies, and the terminate handler. SpawnTest installs a hook that sends
 * each fault into a channel for next_fault() to read, and removes the hook when the test ends.
 */
#include "util/channel.h"
#include "util/guarded.h"
#include "util/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane::util {
namespace {

using namespace std::chrono_literals;

// The three arguments the fault hook receives.
struct Fault {
    std::string thread;
    std::string what;
    std::string backtrace;
};

// Routes every fault into a channel for the duration of one test.
class SpawnTest : public ::testing::Test {
protected:
    SpawnTest() : faults_(channel<Fault>()) {
        // The lambda holds its own copy of the sender and is mutable so that send() can be called
        // on that copy.
        set_fault_hook([tx = faults_.first](const std::string& thread, const std::string& what,
                                            const std::string& backtrace) mutable {
            tx.send(Fault{thread, what, backtrace});
        });
    }
    // Clearing the hook stops faults from later tests reaching this fixture's channel.
    ~SpawnTest() override { set_fault_hook(nullptr); }

    Fault next_fault() {
        Fault fault;
        // Waits up to 10 s; on timeout it records a failure and returns an empty Fault.
        EXPECT_EQ(faults_.second.recv_timeout(10s, fault), RecvStatus::Value) << "no fault reported";
        return fault;
    }

    std::pair<Sender<Fault>, Receiver<Fault>> faults_;
};

// noinline keeps this function as its own stack frame, so its name can appear in backtraces.
__attribute__((noinline)) void fail_invariant_in_named_function() { throw ProgrammingError("slot missing"); }

TEST_F(SpawnTest, NamesTheThreadForTheOsAndForReports) {
    auto [tx, rx] = oneshot<std::pair<std::string, std::string>>();
    ASSERT_TRUE(spawn("level-emitter", [tx = tx]() mutable {
        char os_name[32] = {};
        // Reads the name the OS holds for this thread, to compare with current_thread_name().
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
    // The OS name keeps only the first 15 bytes, while current_thread_name() keeps the full name.
    EXPECT_EQ(names->first, "a-very-long-thr");
    EXPECT_EQ(names->second, "a-very-long-thread-name");
}

TEST_F(SpawnTest, ProgrammingErrorEndsOnlyThatThreadAndReachesTheHookWithItsBacktrace) {
    ASSERT_TRUE(spawn("pipeline", [] { fail_invariant_in_named_function(); }));
    Fault fault = next_fault();
    EXPECT_EQ(fault.thread, "pipeline");
    EXPECT_EQ(fault.what, "slot missing");
    // The backtrace is captured where the exception was thrown, so it names the throwing function.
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

    // A thread with an empty name is reported as "<unnamed>", and a non-std exception as "unknown
    // exception".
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
    // Waiting for the report makes sure the thread has failed before the lock is taken again.
    next_fault();
    auto again = shared->lock();
    ASSERT_FALSE(again.ok());
    // Once poisoned, the lock returns an Error instead of a guard.
    EXPECT_EQ(again.error().outer(), "poisoned");
}

TEST_F(SpawnTest, AThrowingHookDoesNotTakeTheReporterDown) {
    set_fault_hook([](const std::string&, const std::string&, const std::string&) { throw std::runtime_error("x"); });
    auto [tx, rx] = oneshot<bool>();
    ASSERT_TRUE(spawn("reporter", [tx = tx]() mutable {
        // The hook throws, but report_fault() must still return, so the send below runs.
        report_fault("reporter", "first", "");
        tx.send(true);
    }));
    EXPECT_EQ(rx.recv_timeout(10s), true);
}

TEST_F(SpawnTest, WaitIdleWaitsForWorkersButNotForServices) {
    std::promise<void> release_worker;
    std::shared_future<void> worker_gate = release_worker.get_future().share();
    std::promise<void> release_service;
    std::shared_future<void> service_gate = release_service.get_future().share();
    // The worker's captures must be gone by the time it stops counting.
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    ASSERT_TRUE(spawn("worker", [worker_gate, captured = std::move(captured)] { worker_gate.wait(); }));
    ASSERT_TRUE(spawn(
        "service", [service_gate] { service_gate.wait(); }, ThreadKind::Service));

    // The worker is blocked on its gate, so waiting 50 ms ends without idle.
    EXPECT_FALSE(wait_idle(std::chrono::steady_clock::now() + 50ms));
    EXPECT_GE(running_workers(), 1u);
    release_worker.set_value();
    EXPECT_TRUE(wait_idle(std::chrono::steady_clock::now() + 10s));  // the service still runs
    // The worker's lambda, and the shared_ptr it captured, are destroyed before wait_idle() sees
    // the worker gone.
    EXPECT_TRUE(watch.expired());
    // Releasing the service lets it end before the test returns.
    release_service.set_value();
}

TEST_F(SpawnTest, WaitIdleInsideAWorkerDoesNotWaitForItself) {
    auto [tx, rx] = oneshot<bool>();
    ASSERT_TRUE(spawn("waiter", [tx = std::move(tx)]() mutable {
        (void)tx.send(wait_idle(std::chrono::steady_clock::now() + 10s));
    }));
    // 20 s is longer than the waiter's own 10 s deadline, so a timeout inside it still arrives as
    // false.
    EXPECT_EQ(rx.recv_timeout(20s), std::optional<bool>(true));
    EXPECT_TRUE(wait_idle(std::chrono::steady_clock::now() + 10s));
}

TEST_F(SpawnTest, CatchBoundaryTurnsAFaultIntoAnErrorAndAReport) {
    Result<int> failed = catch_boundary("get_stats", []() -> Result<int> {
        fail_invariant_in_named_function();
        return 0;
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outer(), "internal error in get_stats");
    // The outer message names the boundary, and the fault's message becomes the cause.
    EXPECT_EQ(failed.error().chain(), "internal error in get_stats: slot missing");
    const Fault fault = next_fault();
    // The hook gets the label, a colon, and the fault's message.
    EXPECT_EQ(fault.what, "get_stats: slot missing");
    EXPECT_NE(fault.backtrace.find("fail_invariant_in_named_function"), std::string::npos) << fault.backtrace;

    Result<void> task = catch_boundary("main-thread task", [] { throw std::runtime_error("boom"); });
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().chain(), "internal error in main-thread task: boom");
    // A non-ProgrammingError reaches the hook with an empty backtrace.
    EXPECT_EQ(next_fault().backtrace, "");

    // Without a fault the callable's own result passes through unchanged.
    EXPECT_EQ(catch_boundary("ok", [] { return 7; }).value(), 7);
    Result<int> own_error = catch_boundary("own", []() -> Result<int> { return Error("no such model"); });
    EXPECT_EQ(own_error.error().chain(), "no such model");
    // A void callable gives a successful Result<void>.
    EXPECT_TRUE(catch_boundary("void", [] {}));
}

TEST(ProgrammingErrorTest, CopiesShareTheBacktraceAndKeepTheMessage) {
    try {
        fail_invariant_in_named_function();
        FAIL() << "no throw";
    } catch (const ProgrammingError& e) {
        ProgrammingError copy = e;
        EXPECT_STREQ(copy.what(), "slot missing");
        // Both copies return the same backtrace object, not two equal strings.
        EXPECT_EQ(&copy.backtrace(), &e.backtrace());
        EXPECT_NE(e.backtrace().find("fail_invariant_in_named_function"), std::string::npos);
    }
}

TEST(ProgrammingErrorTest, CurrentThreadNameOfTheMainThreadIsMain) { EXPECT_EQ(current_thread_name(), "main"); }

// Throwing out of this noexcept function calls std::terminate, which runs the installed handler.
void terminate_with_programming_error() noexcept {
    // The noexcept boundary turns the throw into std::terminate.
    [] { throw ProgrammingError("fatal invariant"); }();
}

TEST(TerminateHandlerDeathTest, ReportsTheFaultOnceBeforeAborting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests left detached threads behind
    EXPECT_DEATH(
        {
            set_fault_hook([](const std::string& thread, const std::string& what, const std::string&) {
                // The hook prints to stderr, where EXPECT_DEATH looks for the expected text.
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
