#pragma once

#include "platform/clipboard.h"
#include "platform/key_synth.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_key_tap.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// The parts an X11 session gives the application: the desktop, the global key tap, the
// clipboard and the key synthesiser (start-up composes text delivery from them), and the
// thread that runs the key actions.
namespace corvane::platform::linux_x11 {

// The thread "key-actions": runs the key actions of text delivery, one after another, each on
// an X connection of this thread's own. Nothing here waits for the GTK main thread, so a busy
// window never holds up a paste. Lives for the life of the process once started.
class KeyActionThread {
public:
    // Starts the thread; fails when it cannot be started.
    static util::Result<std::shared_ptr<KeyActionThread>> start();

    // Queues `task`; never waits. Thread-safe.
    util::Result<void> post(std::function<void()> task);
    // True on the thread itself.
    bool is_own_thread() const { return std::this_thread::get_id() == id_.load(); }

private:
    struct Queue;
    KeyActionThread();
    std::shared_ptr<Queue> queue_;
    std::atomic<std::thread::id> id_{};
};

struct X11Services {
    std::shared_ptr<X11Desktop> desktop;
    std::shared_ptr<X11KeyTap> key_tap;
    // The clipboard: started on first use, started again after a lost connection.
    ClipboardOpener open_clipboard;
    // XTest synthesisers, each on a connection of the calling thread.
    KeySynthFactory make_synth;
    // While the clipboard started by `open_clipboard` owns CLIPBOARD, hands it to the clipboard
    // manager, waiting at most the given time; for the moment before the process ends.
    std::function<void(std::chrono::milliseconds)> hand_over_clipboard;
};

// Nothing connects to the X server until a service is used.
X11Services x11_services();

}  // namespace corvane::platform::linux_x11
