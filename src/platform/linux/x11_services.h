#pragma once

#include "inject.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_key_tap.h"

#include <chrono>
#include <functional>
#include <memory>

// The desktop services of an X11 session, as start-up hands them to the listener, the
// pipeline and the permission commands. Key actions still need `inject::MAIN_DISPATCH` bound to
// the event loop, e.g. {shell.post, shell.is_main_thread}.
namespace corvane::platform::linux_x11 {

struct X11Services {
    std::shared_ptr<X11Desktop> desktop;
    std::shared_ptr<X11KeyTap> key_tap;
    // The clipboard (started on first use, started again after a lost connection), the XTest
    // synthesiser and the desktop; the process-wide lock and dispatch.
    inject::Services delivery;
    // While the clipboard started for delivery owns CLIPBOARD, hands it to the clipboard
    // manager, waiting at most the given time; for the moment before the process ends.
    std::function<void(std::chrono::milliseconds)> hand_over_clipboard;
};

// Nothing connects to the X server until a service is used.
X11Services x11_services();

}  // namespace corvane::platform::linux_x11
