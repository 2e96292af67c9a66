#include "platform/linux/x11_services.h"

#include "platform/linux/x11_clipboard.h"
#include "platform/linux/xtest_synth.h"

#include <mutex>

namespace corvane::platform::linux_x11 {

X11Services x11_services() {
    X11Services services;
    services.desktop = std::make_shared<X11Desktop>();
    services.key_tap = std::make_shared<X11KeyTap>();
    struct ClipboardSlot {
        std::mutex mutex;
        std::shared_ptr<X11Clipboard> clipboard;
    };
    auto slot = std::make_shared<ClipboardSlot>();
    services.delivery.open_clipboard = [slot]() -> util::Result<std::shared_ptr<Clipboard>> {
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
        if (slot->clipboard && slot->clipboard->usable()) (void)slot->clipboard->hand_over(limit);
    };
    services.delivery.make_synth = [] { return XTestSynth::create(); };
    services.delivery.desktop = services.desktop;
    return services;
}

}  // namespace corvane::platform::linux_x11
