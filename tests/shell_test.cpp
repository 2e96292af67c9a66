// The shell interface's shared behaviour (state registry, main-thread hand-off, events, IPC
// request handling, URL policy), exercised through the headless shell.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/headless_shell.h"
#include "util/thread.h"

namespace corvane {
namespace {

using platform::Json;
using testing::HeadlessShell;

struct Counter {
    int value = 0;
};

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
            resolver.resolve(2);  // ignored: the first answer wins
            return true;
        }
        if (request.command == "forget") return true;  // takes the request and drops the resolver
        if (request.command == "throw") throw util::ProgrammingError("broken invariant");
        return false;
    };
    return hooks;
}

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
    EXPECT_EQ(echoed->dump(), R"({"b":1,"a":2})");

    struct Case {
        const char* command;
        bool own_page;
        std::optional<std::string> error;  // none: success
    };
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
        auto reply = shell->invoke(c.command, Json::object(), "main", c.own_page);
        if (c.error) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().outer(), *c.error);
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(*reply, Json(1));
        }
    }
    EXPECT_EQ(shell->stop(), 0);
}

TEST(ShellTest, RunOnMainIsInlineOnMainAndReportsTimeoutsAndEndedLoops) {
    auto shell = HeadlessShell::create();
    // Before the loop runs nothing can be posted.
    EXPECT_FALSE(shell->run_on_main([] {}));
    ASSERT_TRUE(shell->start({}));

    std::thread::id ran_on;
    bool nested_inline = false;
    ASSERT_TRUE(shell->run_on_main([&] {
        ran_on = std::this_thread::get_id();
        // A nested hand-off on the main thread runs at once instead of deadlocking.
        nested_inline = shell->run_on_main([] {}).ok();
    }));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(nested_inline);

    std::atomic<bool> release{false};
    ASSERT_TRUE(shell->post([&] {
        while (!release) std::this_thread::yield();
    }));
    auto late = shell->run_on_main([] {}, std::chrono::milliseconds(20));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().outer(), "main thread did not respond");

    // The loop ends while a waiter's task is queued (or before it could be posted): either way
    // the waiter is released with an error instead of waiting forever.
    util::Result<void> waited;
    std::thread waiter_thread([&] { waited = shell->run_on_main([] {}); });
    ASSERT_TRUE(shell->exit(3));
    release = true;
    waiter_thread.join();
    EXPECT_FALSE(waited);
    EXPECT_EQ(shell->stop(), 3);
    EXPECT_FALSE(shell->exit(0));
}

TEST(ShellTest, EventsReachPagesAndListenersInOrder) {
    auto shell = HeadlessShell::create();
    std::vector<int> seen;
    auto id = shell->listen("tick", [&](const Json& payload) { seen.push_back(payload.get<int>()); });
    shell->listen("tick", [](const Json&) { throw std::runtime_error("listener fault"); });
    for (int i = 0; i < 3; ++i) shell->emit("tick", i);
    shell->emit("other", nullptr);
    shell->unlisten(id);
    shell->emit("tick", 99);

    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    auto pages = shell->events();
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages[3].name, "other");
    EXPECT_EQ(pages[4].payload, Json(99));
}

TEST(ShellTest, OpenerAllowsOnlyMailTelAndWebAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/x", true}, {"HTTP://example.org", true}, {"mailto:a@b.c", true},
        {"tel:+123", true},              {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"example.org", false},          {"", false},                    {"httpx://a", false},
    };
    auto shell = HeadlessShell::create();
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(platform::is_openable_url(url), allowed);
        EXPECT_EQ(shell->open_url(url).ok(), allowed);
    }
}

TEST(ShellTest, ADialogClosedInsteadOfAnsweredPicksItsCancelButton) {
    auto shell = HeadlessShell::create();
    ASSERT_TRUE(shell->start({}));
    platform::DialogSpec spec{platform::DialogSpec::Level::Info, "t", "m", {"Send", "Don't Send", "View"}, 1};
    shell->set_dialog_choice(0);
    EXPECT_EQ(shell->message_dialog(spec).value(), 0u);
    shell->cancel_dialog_next();
    EXPECT_EQ(shell->message_dialog(spec).value(), 1u);
    spec.cancel_button.reset();
    shell->cancel_dialog_next();
    EXPECT_EQ(shell->message_dialog(spec).value(), 2u);  // unset: the last button
    EXPECT_EQ(shell->dialogs().size(), 3u);
    shell->stop();
}

TEST(ShellTest, MonitorContainsIncludesOnlyTheTopLeftEdges) {
    const platform::Monitor m{"m", {-1280, 0}, {1280, 1024}, 1.0};
    EXPECT_TRUE(platform::monitor_contains(m, {-1280, 0}));
    EXPECT_TRUE(platform::monitor_contains(m, {-1, 1023}));
    EXPECT_FALSE(platform::monitor_contains(m, {0, 10}));
    EXPECT_FALSE(platform::monitor_contains(m, {-10, 1024}));
}

}  // namespace
}  // namespace corvane
