#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk_shell.h"
#include "support/page_eval.h"
#include "util/json.h"

namespace corvane::bench {

// A GTK shell running its loop on a thread of its own, with `windows` built at start-up. Without
// an X display `shell()` is null. The loop ends when the object goes. One per process: WebKit
// stays tied to the first thread that used it.
class ShellOnItsThread {
public:
    explicit ShellOnItsThread(std::vector<platform::WindowSpec> windows) {
        auto shell = created_.get_future();
        loop_ = std::thread([this, windows = std::move(windows)]() mutable {
            auto made = platform::gtk::create_gtk_shell();
            if (!made) {
                created_.set_value(nullptr);
                return;
            }
            platform::ShellHooks hooks;
            hooks.windows = std::move(windows);
            hooks.setup = [this, s = *made](platform::Shell&) -> util::Result<void> {
                created_.set_value(s);
                return util::ok();
            };
            (*made)->run(std::move(hooks));
        });
        shell_ = shell.get();
    }
    ~ShellOnItsThread() {
        if (shell_) (void)shell_->exit(0);
        loop_.join();
    }
    ShellOnItsThread(const ShellOnItsThread&) = delete;
    ShellOnItsThread& operator=(const ShellOnItsThread&) = delete;

    const std::shared_ptr<platform::Shell>& shell() const { return shell_; }

private:
    std::promise<std::shared_ptr<platform::Shell>> created_;  // set once, from the loop's thread
    std::thread loop_;
    std::shared_ptr<platform::Shell> shell_;
};

// True once the page of window `label` has loaded and its bridge takes events.
inline bool page_loaded(platform::Shell& shell, const std::string& label) {
    auto ready = testing::evaluate_in_page(shell, label,
                                           "return document.readyState === 'complete' && !!window.__corvane_event;");
    return ready && *ready == util::Json(true);
}

}  // namespace corvane::bench
