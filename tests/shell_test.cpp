// The shell interface's shared behaviour (state registry, the one door into the main thread,
// events, IPC request handling, URL policy, dialogs), exercised through the headless shell.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/headless_shell.h"
#include "fakes/log_capture.h"
#include "support/on_main.h"
#include "util/thread.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::HeadlessShell;

// The test uses a plain payload to exercise the type-keyed state registry; its value shows which
// of two managed instances was kept.
struct Counter {
    int value = 0;
};

// Builds hooks whose on_command claims a request by returning true, whether or not it then
// answers. Returning false hands the request back, and the shell refuses it itself with "unknown
// command: <name>". Names are matched exactly, so "Echo" is not "echo".
platform::ShellHooks echo_hooks() {
    platform::ShellHooks hooks;
    hooks.on_command = [](platform::Shell&, const platform::IpcRequest& request, platform::Resolver resolver) {
        if (request.command == "echo") {
            resolver.resolve(request.args);
            return true;
        }
        if (request.command == "fail") {
            resolver.reject("it failed");
            return true;
        }
        if (request.command == "twice") {
            resolver.resolve(1);
            // The request test expects Json(1) for this command, so only the first resolve reaches
            // the caller.
            resolver.resolve(2);  // ignored: the first answer wins
            return true;
        }
        // The resolver is dropped unanswered, and the shell still replies, with "the command ended
        // without a reply".
        if (request.command == "forget") return true;  // takes the request and drops the resolver
        // The shell turns the exception into the rejection "command throw failed: broken
        // invariant" instead of letting it escape.
        if (request.command == "throw") throw util::ProgrammingError("broken invariant");
        return false;
    };
    return hooks;
}

// try_state reports absence as nullptr, but state<T> treats it as a programming error. manage
// returns true only for the first instance of a type, and a later attempt leaves the first one in
// place, so the value read back is 1.
TEST(ShellTest, StateRegistryIsSetOnceAndAbsentStateIsAProgrammingError) {
    auto shell = HeadlessShell::create();
    EXPECT_EQ(shell->try_state<Counter>(), nullptr);
    EXPECT_THROW(shell->state<Counter>(), util::ProgrammingError);

    EXPECT_TRUE(shell->manage(std::make_shared<Counter>(Counter{1})));
    EXPECT_FALSE(shell->manage(std::make_shared<Counter>(Counter{2})));
    EXPECT_EQ(shell->state<Counter>()->value, 1);
}

TEST(ShellTest, RequestsAreAnsweredOnceWithTheShellsOwnRefusals) {
    auto shell = HeadlessShell::create();
    ASSERT_TRUE(shell->start(echo_hooks()));

    auto echoed = shell->invoke("echo", Json{{"b", 1}, {"a", 2}});
    ASSERT_TRUE(echoed);
    // The dump keeps "b" before "a", so the echoed arguments come back in their insertion order,
    // not sorted.
    EXPECT_EQ(echoed->dump(), R"({"b":1,"a":2})");

    struct Case {
        const char* command;
        bool own_page;
        std::optional<std::string> error;  // none: success
    };
    // A case whose own_page is false sends the otherwise answerable "echo" from a foreign page,
    // and it must be refused with that message.
    const Case cases[] = {
        {"fail", true, "it failed"},
        {"twice", true, std::nullopt},
        {"Echo", true, "unknown command: Echo"},
        {"forget", true, "the command ended without a reply"},
        {"throw", true, "command throw failed: broken invariant"},
        {"echo", false, "command echo refused: the page is not the application's own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Every case sends an empty object from "main", with the case's own-page flag.
        auto reply = shell->invoke(c.command, Json::object(), "main", c.own_page);
        if (c.error) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().outer(), *c.error);
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(*reply, Json(1));
        }
    }
    // With no exit requested, stop reports exit code 0.
    EXPECT_EQ(shell->stop(), 0);
}

// Before start, dispatch and after both refuse, by returning false.
TEST(ShellTest, DispatchNeverWaitsAndDelayedTasksRunInDueOrder) {
    auto shell = HeadlessShell::create();
    // Before the loop runs nothing can be dispatched.
    EXPECT_FALSE(shell->dispatch([] {}));
    EXPECT_FALSE(shell->after(10ms, [] {}));
    ASSERT_TRUE(shell->start({}));

    // A busy main thread does not hold up the dispatching thread.
    std::atomic<bool> release{false};
    std::vector<std::string> order;
    // The first task spins until release is set, and release is set only after all later dispatch
    // and after calls have returned, so none of them waited on it.
    ASSERT_TRUE(shell->dispatch([&] {
        while (!release) std::this_thread::yield();
        order.push_back("busy");
    }));
    ASSERT_TRUE(shell->dispatch([&] {
        EXPECT_TRUE(shell->is_main_thread());
        // Dispatching from the main thread queues too: never inline.
        ASSERT_TRUE(shell->dispatch([&] { order.push_back("nested"); }));
        order.push_back("second");
    }));
    ASSERT_TRUE(shell->after(800ms, [&] { order.push_back("late"); }));
    ASSERT_TRUE(shell->after(700ms, [&] { order.push_back("early"); }));
    EXPECT_FALSE(shell->is_main_thread());
    release = true;
    shell->drain();
    // The nested task was queued while the first drain was running, so a second drain is needed to
    // run it.
    shell->drain();  // "nested" was queued behind the first drain's own task
    EXPECT_EQ(order, (std::vector<std::string>{"busy", "second", "nested"}));
    // Pending delays are listed in registration order, not due order. Advancing 750 ms passes the
    // 700 ms task only ("early"), and 50 ms more reaches 800 ms ("late").
    EXPECT_EQ(shell->pending_delays(), (std::vector<std::chrono::milliseconds>{800ms, 700ms}));
    shell->advance(750ms);
    EXPECT_EQ(order.back(), "early");
    shell->advance(50ms);
    EXPECT_EQ(order.back(), "late");
    EXPECT_TRUE(shell->pending_delays().empty());

    // A throwing task is a reported fault; the loop goes on.
    ASSERT_TRUE(shell->dispatch([] { throw util::ProgrammingError("broken"); }));
    // The throwing task must not stop the loop. exit(3) is still accepted and stop returns 3, and
    // after stop both exit and dispatch refuse.
    ASSERT_TRUE(shell->exit(3));
    EXPECT_EQ(shell->stop(), 3);
    EXPECT_FALSE(shell->exit(0));
    EXPECT_FALSE(shell->dispatch([] {}));
}

// Each of the four calls made off the main thread fails and adds one to off_main_calls.
TEST(ShellTest, MainThreadOnlyOperationsFailElsewhereAndAreCounted) {
    auto shell = HeadlessShell::create();
    ASSERT_TRUE(shell->start({}));
    platform::WindowSpec spec;
    spec.label = "w";
    EXPECT_FALSE(shell->build_window(spec));
    EXPECT_FALSE(shell->screen_under_pointer());
    EXPECT_FALSE(shell->update_menu({}));
    util::Result<std::size_t> answer = std::size_t{7};
    shell->ask({platform::DialogSpec::Level::Info, "t", "m", {"OK"}, std::nullopt},
               [&](util::Result<std::size_t> a) { answer = std::move(a); });
    // The answer began truthy (7), so this proves that ask reported its failure through the
    // callback before returning.
    EXPECT_FALSE(answer);
    EXPECT_EQ(shell->off_main_calls(), 4);

    // Once the window is built on the main thread, show() fails when called elsewhere, raising the
    // count to 5. On the main thread it succeeds and the count stays at 5.
    ASSERT_TRUE(testing::run_on_main(*shell, [&] { ASSERT_TRUE(shell->build_window(spec)); }));
    EXPECT_FALSE(shell->window("w")->show());
    EXPECT_EQ(shell->off_main_calls(), 5);
    EXPECT_TRUE(testing::on_main(*shell, [&] { return shell->window("w")->show(); }));
    EXPECT_EQ(shell->off_main_calls(), 5);
    shell->stop();
}

TEST(ShellTest, EventsReachPagesAndListenersInOrder) {
    testing::LogCapture log;
    auto shell = HeadlessShell::create();
    std::vector<int> seen;
    // Listeners are registered and events emitted without start, so events do not need a running
    // loop.
    auto id = shell->listen("tick", [&](const Json& payload) { seen.push_back(payload.get<int>()); });
    shell->listen("tick", [](const Json&) { throw std::runtime_error("listener fault"); });
    for (int i = 0; i < 3; ++i) shell->emit("tick", i);
    shell->emit("other", nullptr);
    shell->unlisten(id);
    shell->emit("tick", 99);

    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    // A failing listener fails neither the emitter nor the other listeners, and leaves a trace.
    EXPECT_EQ(log.count_containing("a listener of \"tick\": listener fault"), 4u);
    auto pages = shell->events();
    // events() records every emit, "other" and the one after unlisten included, which gives five.
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages[3].name, "other");
    EXPECT_EQ(pages[4].payload, Json(99));
}

TEST(ShellTest, OpenerAllowsOnlyMailTelAndWebAddresses) {
    // Scheme matching ignores case. A bare host with no scheme and a longer scheme that merely
    // starts with "http" are rejected. The two checks below expect open_url to agree with
    // is_openable_url.
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/x", true},
        {"HTTP://example.org", true},
        {"mailto:a@b.c", true},
        {"tel:+123", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"example.org", false},
        {"", false},
        {"httpx://a", false},
    };
    auto shell = HeadlessShell::create();
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(platform::is_openable_url(url), allowed);
        EXPECT_EQ(shell->open_url(url).ok(), allowed);
    }
}

// Each ask must return before its answer arrives, and the answer is read only after a drain.
TEST(ShellTest, ADialogAnswersLaterAndClosedInsteadOfAnsweredPicksItsCancelButton) {
    auto shell = HeadlessShell::create();
    ASSERT_TRUE(shell->start({}));
    platform::DialogSpec spec{platform::DialogSpec::Level::Info, "t", "m", {"Send", "Don't Send", "View"}, 1};
    auto ask = [&] {
        return testing::on_main(*shell, [&] {
            // The answer slot is shared so that the callback can still fill it after ask and this
            // lambda have returned.
            auto answer = std::make_shared<std::optional<util::Result<std::size_t>>>();
            shell->ask(spec, [answer](util::Result<std::size_t> a) { *answer = std::move(a); });
            EXPECT_FALSE(answer->has_value()) << "ask returns before the answer";
            return answer;
        });
    };
    auto answered = [&](const auto& answer) {
        shell->drain();
        // 99 marks a dialog that was never answered.
        return answer->has_value() ? (**answer).value() : 99u;
    };
    shell->set_dialog_choice(0);
    EXPECT_EQ(answered(*ask()), 0u);
    // Cancelling picks cancel_button (1). Once that is reset, it picks the last of the three
    // buttons (2).
    shell->cancel_dialog_next();
    EXPECT_EQ(answered(*ask()), 1u);
    spec.cancel_button.reset();
    shell->cancel_dialog_next();
    EXPECT_EQ(answered(*ask()), 2u);  // unset: the last button
    EXPECT_EQ(shell->dialogs().size(), 3u);
    shell->stop();
}

TEST(ShellTest, PickScreenPrefersTheDisplayUnderThePointerElseTheMainOne) {
    // Monitor a spans x 0 to 99 and b spans x 100 to 199. A pointer at (150, 5) lies on b, so b
    // wins over main index 0 and the pointer is returned. A pointer at (-1, 5) is on no monitor,
    // so main index 1 gives b with no pointer. With no pointer, index 0 gives a. With neither
    // index nor pointer, or with no monitors, there is no result.
    const std::vector<platform::Monitor> monitors{{"a", {0, 0}, {100, 100}, 1.0}, {"b", {100, 0}, {100, 100}, 2.0}};
    using platform::PhysicalPosition;
    EXPECT_EQ(platform::pick_screen(monitors, 0, PhysicalPosition{150, 5})->screen.name, "b");
    EXPECT_EQ(platform::pick_screen(monitors, 0, PhysicalPosition{150, 5})->pointer, (PhysicalPosition{150, 5}));
    EXPECT_EQ(platform::pick_screen(monitors, 1, PhysicalPosition{-1, 5})->screen.name, "b");
    EXPECT_EQ(platform::pick_screen(monitors, 1, PhysicalPosition{-1, 5})->pointer, std::nullopt);
    EXPECT_EQ(platform::pick_screen(monitors, 0, std::nullopt)->screen.name, "a");
    EXPECT_FALSE(platform::pick_screen(monitors, std::nullopt, std::nullopt));
    EXPECT_FALSE(platform::pick_screen({}, 0, PhysicalPosition{0, 0}));
}

TEST(ShellTest, MonitorContainsIncludesOnlyTheTopLeftEdges) {
    // Origin (-1280, 0) and size 1280×1024 cover x from -1280 to -1 and y from 0 to 1023, so x = 0
    // and y = 1024 fall just outside.
    const platform::Monitor m{"m", {-1280, 0}, {1280, 1024}, 1.0};
    EXPECT_TRUE(platform::monitor_contains(m, {-1280, 0}));
    EXPECT_TRUE(platform::monitor_contains(m, {-1, 1023}));
    EXPECT_FALSE(platform::monitor_contains(m, {0, 10}));
    EXPECT_FALSE(platform::monitor_contains(m, {-10, 1024}));
}

}  // namespace
}  // namespace corvane
