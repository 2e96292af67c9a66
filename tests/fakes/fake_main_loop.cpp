/*
 * Runs posted tasks in order on a thread it owns, started in the constructor and joined in the
 * destructor. The MainDispatch callbacks post into the shared deque. hold stops the thread from
 * taking tasks, so the test can run them itself with run_queued.
 */
#include "fakes/fake_main_loop.h"

namespace corvane::testing {

FakeMainLoop::FakeMainLoop() {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return stopping_ || (!held_ && !tasks_.empty()); });
            // Stopping wins over pending tasks, so tasks still queued at destruction are dropped
            // unrun.
            if (stopping_) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            // The task is destroyed before relocking, so the state it captured is released without
            // the mutex held.
            task = nullptr;
            lock.lock();
        }
    });
}

FakeMainLoop::~FakeMainLoop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

inject::MainDispatch FakeMainLoop::dispatch() {
    inject::MainDispatch dispatch;
    dispatch.post = [this](std::function<void()> task) -> util::Result<void> {
        std::lock_guard lock(mutex_);
        // While a refusal is set every post fails and nothing is queued; refuse with nullopt lifts
        // it.
        if (refusal_) return util::Error(*refusal_);
        tasks_.push_back(std::move(task));
        changed_.notify_all();
        return util::ok();
    };
    dispatch.is_key_actions_thread = [this] { return std::this_thread::get_id() == thread_.get_id(); };
    return dispatch;
}

void FakeMainLoop::hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
}

void FakeMainLoop::refuse(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
}

bool FakeMainLoop::wait_queued(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return tasks_.size() >= count; });
}

void FakeMainLoop::run_queued() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Swapping takes only the current batch; tasks posted while it runs stay queued for the
        // next call or for the loop thread.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
}

}  // namespace corvane::testing
