/*
 * A test-controlled desktop: setters store the frontmost app and the two key capabilities, the
 * overrides read them back, and privacy-pane requests are appended in order; one mutex lets
 * application threads and the test call in concurrently.
 */
#pragma once

#include "platform/desktop.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// A desktop whose answers the test sets; records the privacy panes asked for.
class FakeDesktop : public platform::Desktop {
public:
    std::optional<std::string> frontmost_app_id() override {
        std::lock_guard lock(mutex_);
        return app_id_;
    }
    platform::Capability key_synthesis() override {
        std::lock_guard lock(mutex_);
        return synthesis_;
    }
    platform::Capability key_listening() override {
        std::lock_guard lock(mutex_);
        return listening_;
    }
    void open_privacy_pane(std::string_view anchor) override {
        std::lock_guard lock(mutex_);
        // Each request is kept, duplicates included, so panes() shows every call in order.
        panes_.emplace_back(anchor);
    }

    void set_frontmost(std::optional<std::string> app_id) {
        std::lock_guard lock(mutex_);
        app_id_ = std::move(app_id);
    }
    void set_capabilities(platform::Capability synthesis, platform::Capability listening) {
        std::lock_guard lock(mutex_);
        synthesis_ = std::move(synthesis);
        listening_ = std::move(listening);
    }
    // Returns a copy, so the test can inspect it while the application keeps appending.
    std::vector<std::string> panes() const {
        std::lock_guard lock(mutex_);
        return panes_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> app_id_;
    // Both capabilities start as {true, ""} until set_capabilities replaces them.
    platform::Capability synthesis_{true, ""};
    platform::Capability listening_{true, ""};
    std::vector<std::string> panes_;
};

}  // namespace corvane::testing
