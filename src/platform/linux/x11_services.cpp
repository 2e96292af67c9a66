#include "platform/linux/x11_services.h"

#include "platform/linux/x11_clipboard.h"
#include "platform/linux/xtest_synth.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "util/thread.h"

namespace corvane::platform::linux_x11 {

struct KeyActionThread::Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
};

KeyActionThread::KeyActionThread() : queue_(std::make_shared<Queue>()) {}

util::Result<std::shared_ptr<KeyActionThread>> KeyActionThread::start() {
    std::shared_ptr<KeyActionThread> thread(new KeyActionThread());
    auto started = util::spawn(
        "key-actions",
        [queue = thread->queue_, self = std::weak_ptr<KeyActionThread>(thread)] {
            if (auto alive = self.lock()) alive->id_ = std::this_thread::get_id();
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock lock(queue->mutex);
                    queue->ready.wait(lock, [&] { return !queue->tasks.empty(); });
                    task = std::move(queue->tasks.front());
                    queue->tasks.pop_front();
                }
                util::ignore(util::catch_boundary("a key action", task), "the boundary has reported the fault");
            }
        },
        util::ThreadKind::Service);
    if (!started) return started.error();
    return thread;
}

util::Result<void> KeyActionThread::post(std::function<void()> task) {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
    queue_->ready.notify_one();
    return util::ok();
}

X11Services x11_services() {
    X11Services services;
    services.desktop = std::make_shared<X11Desktop>();
    services.key_tap = std::make_shared<X11KeyTap>();
    struct ClipboardSlot {
        std::mutex mutex;
        std::shared_ptr<X11Clipboard> clipboard;
    };
    auto slot = std::make_shared<ClipboardSlot>();
    services.open_clipboard = [slot]() -> util::Result<std::shared_ptr<Clipboard>> {
        std::lock_guard lock(slot->mutex);
        if (!slot->clipboard || !slot->clipboard->usable()) {
            auto started = X11Clipboard::start();
            if (!started) return started.error();
            slot->clipboard = std::move(started).value();
        }
        return std::shared_ptr<Clipboard>(slot->clipboard);
    };
    services.hand_over_clipboard = [slot](std::chrono::milliseconds limit) {
        std::lock_guard lock(slot->mutex);
        if (slot->clipboard && slot->clipboard->usable()) util::ignore(slot->clipboard->hand_over(limit), "a hand-over that fails is logged by the clipboard; quitting goes on");
    };
    services.make_synth = [] { return XTestSynth::create(); };
    return services;
}

}  // namespace corvane::platform::linux_x11
