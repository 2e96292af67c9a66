#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "support/gtk_target.h"
#include "support/x_session.h"

namespace corvane::testing {

// One private X server and one GTK target window for a whole test program.
struct XTargetSession {
    XServer server;
    std::unique_ptr<GtkTarget> target;
};

// Starts the program's session before its first test, with DISPLAY pointing at its server (and
// no Wayland), and stops it after the last. The session object itself is never freed: the
// target's GTK thread may still hold it while the program exits.
class XTargetEnvironment : public ::testing::Environment {
public:
    // `on_start` runs once the target window is up; `on_stop` before the window and server go.
    explicit XTargetEnvironment(std::function<void(XTargetSession&)> on_start = {}, std::function<void()> on_stop = {})
        : on_start_(std::move(on_start)), on_stop_(std::move(on_stop)) {}

    void SetUp() override {
        current_ = new XTargetSession();
        ASSERT_TRUE(current_->server.running()) << "Xvfb did not start";
        setenv("DISPLAY", current_->server.display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("XDG_SESSION_TYPE", "x11", 1);
        current_->target = std::make_unique<GtkTarget>(current_->server.display());
        if (on_start_) on_start_(*current_);
    }
    void TearDown() override {
        if (on_stop_) on_stop_();
        if (current_ == nullptr) return;
        current_->target.reset();
        current_->server.kill();
    }

    static XTargetSession& session() { return *current_; }
    static const std::string& display() { return current_->server.display(); }

private:
    static inline XTargetSession* current_ = nullptr;
    std::function<void(XTargetSession&)> on_start_;
    std::function<void()> on_stop_;
};

}  // namespace corvane::testing
