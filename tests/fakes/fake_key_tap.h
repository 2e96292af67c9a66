#pragma once

#include "platform/key_tap.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::testing {

// A key tap fed by the test: `press`/`release` queue events that `run` delivers on its own
// thread, in order. `fail_start` makes `run` fail at once; `lose_connection` makes a running
// `run` fail after the events queued so far.
class FakeKeyTap final : public platform::KeyTap {
public:
    util::Result<void> run(const OnKey& on_key) override;
    void stop() override;

    void press(hotkey::Key key, bool synthetic = false);
    void release(hotkey::Key key, bool synthetic = false);
    void fail_start(std::string error);
    void lose_connection(std::string error);
    // Waits until every queued event has been handed to the listener.
    bool wait_drained(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void push(platform::KeyEvent event);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<platform::KeyEvent> queue_;
    bool handing_over_ = false;
    bool stopped_ = false;
    std::optional<std::string> start_error_;
    std::optional<std::string> lost_error_;
};

}  // namespace corvane::testing
