#pragma once

#include "inject.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::testing {

// A stand-in for the UI event loop: a "main" thread that runs posted tasks in order, or, when
// held, only queues them until the test runs them with `run_queued`. `refuse` makes posting fail.
class FakeMainLoop {
public:
    FakeMainLoop();
    ~FakeMainLoop();
    FakeMainLoop(const FakeMainLoop&) = delete;
    FakeMainLoop& operator=(const FakeMainLoop&) = delete;

    inject::MainDispatch dispatch();
    std::thread::id thread_id() const { return thread_.get_id(); }

    void hold(bool held);
    void refuse(std::optional<std::string> error);
    // Waits until at least `count` tasks are queued while held.
    bool wait_queued(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs the queued tasks on the calling thread.
    void run_queued();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool held_ = false;
    bool stopping_ = false;
    std::optional<std::string> refusal_;
    std::thread thread_;
};

}  // namespace corvane::testing
