#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/gtk_shell.h"
#include "platform/shell.h"
#include "util/result.h"

namespace corvane::testing {

// A GTK shell whose event loop runs on a thread of its own, as the tests and benchmarks drive it:
// the test's thread stays free to wait on what the shell's main thread does. The constructor
// returns once the hooks' `setup` has run there, or once the shell could not be created or its
// loop ended before. Destroying it ends the loop, if it still runs, and joins the thread.
class ShellThread {
public:
    // Runs the shell with `hooks`; `before_run`, when given, gets the new shell on the loop's
    // thread just before the loop starts (to hand it state to manage, say).
    explicit ShellThread(platform::ShellHooks hooks, std::function<void(platform::Shell&)> before_run = {}) {
        auto ready = std::make_shared<std::promise<void>>();
        auto ready_future = ready->get_future();
        auto once = std::make_shared<std::once_flag>();
        auto announce = [ready, once] { std::call_once(*once, [&] { ready->set_value(); }); };
        loop_ = std::thread([this, announce, hooks = std::move(hooks), before_run = std::move(before_run)]() mutable {
            auto created = platform::gtk::create_gtk_shell();
            if (!created) {
                creation_error_ = created.error().chain();
                announce();
                return;
            }
            shell_ = created.value();
            hooks.setup = [setup = std::move(hooks.setup), announce](platform::Shell& app) -> util::Result<void> {
                auto done = setup ? setup(app) : util::ok();
                announce();
                return done;
            };
            if (before_run) before_run(*shell_);
            exit_code_ = shell_->run(std::move(hooks));
            announce();
        });
        ready_future.wait();
    }

    ~ShellThread() { (void)stop(); }
    ShellThread(const ShellThread&) = delete;
    ShellThread& operator=(const ShellThread&) = delete;

    // The shell; none when it could not be created (creation_error says why).
    const std::shared_ptr<platform::Shell>& shell() const { return shell_; }
    const std::string& creation_error() const { return creation_error_; }

    // Asks the loop to end with `code` and waits for its thread; whether the loop took the
    // request (false when there is no shell or its loop had ended).
    bool stop(int code = 0) {
        bool asked = false;
        if (loop_.joinable()) {
            if (shell_) asked = static_cast<bool>(shell_->exit(code));
            loop_.join();
        }
        return asked;
    }
    // What the loop returned; -1 until it has ended, or when there was no shell.
    int exit_code() const { return exit_code_; }

private:
    std::shared_ptr<platform::Shell> shell_;
    std::string creation_error_;
    int exit_code_ = -1;
    std::thread loop_;
};

}  // namespace corvane::testing
