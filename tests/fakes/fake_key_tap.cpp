/*
 * Delivers queued key events to a listener on the thread that calls run, one at a time,
 * coordinated by one mutex and one condition variable. press and release queue events through
 * push; stop, lose_connection and wait_drained all wake on the same condition variable.
 * handing_over_ marks an event that has left the queue but whose callback has not yet returned.
 */
#include "fakes/fake_key_tap.h"

namespace corvane::testing {

util::Result<void> FakeKeyTap::run(const OnKey& on_key) {
    std::unique_lock lock(mutex_);
    // The start failure is checked only once, before the loop, so setting it while run is already
    // waiting has no effect.
    if (start_error_) return util::Error(*start_error_);
    while (true) {
        changed_.wait(lock, [&] { return stopped_ || !queue_.empty() || lost_error_; });
        // Queued events are delivered before stop or a lost connection takes effect, so events
        // pushed before stop() still reach the listener.
        if (!queue_.empty()) {
            const platform::KeyEvent event = queue_.front();
            queue_.pop_front();
            handing_over_ = true;
            // The lock is released around the callback so the listener may push, stop or wait
            // without deadlocking, while handing_over_ keeps wait_drained from reporting done too
            // early.
            lock.unlock();
            on_key(event);
            lock.lock();
            handing_over_ = false;
            changed_.notify_all();
            continue;
        }
        if (lost_error_) return util::Error(*lost_error_);
        return util::ok();  // stopped
    }
}

void FakeKeyTap::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

void FakeKeyTap::push(platform::KeyEvent event) {
    std::lock_guard lock(mutex_);
    queue_.push_back(event);
    changed_.notify_all();
}

void FakeKeyTap::press(hotkey::Key key, bool synthetic) { push({key, true, synthetic}); }
void FakeKeyTap::release(hotkey::Key key, bool synthetic) { push({key, false, synthetic}); }

void FakeKeyTap::fail_start(std::string error) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(error);
}

void FakeKeyTap::lose_connection(std::string error) {
    std::lock_guard lock(mutex_);
    lost_error_ = std::move(error);
    changed_.notify_all();
}

bool FakeKeyTap::wait_drained(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return queue_.empty() && !handing_over_; });
}

}  // namespace corvane::testing
