#pragma once

#include "hotkey.h"
#include "platform/key_tap.h"

#include <atomic>
#include <optional>
#include <string>

// The desktop's keys on X11: XInput2 raw key press and release events of every keyboard,
// selected on the root window over the tap's own display connection. Listen-only: nothing is
// grabbed, every key still reaches the focused window.
namespace corvane::platform::linux_x11 {

// The key of an X keycode (evdev code + 8), or none. "Function" has no X keycode.
std::optional<hotkey::Key> key_from_x11_keycode(unsigned keycode);

class X11KeyTap final : public KeyTap {
public:
    // `display_name`: none for $DISPLAY.
    explicit X11KeyTap(std::optional<std::string> display_name = std::nullopt);
    ~X11KeyTap() override;
    X11KeyTap(const X11KeyTap&) = delete;
    X11KeyTap& operator=(const X11KeyTap&) = delete;

    // Fails with "cannot open X display {}" or "XInput2 2.0 is not available" at once, with
    // "lost the connection to the X server" when the connection breaks while listening.
    util::Result<void> run(const OnKey& on_key) override;
    void stop() override;

private:
    std::optional<std::string> display_name_;
    int wake_[2] = {-1, -1};  // a pipe: a byte written to wake_[1] ends `run`
    std::atomic<bool> stopped_{false};
};

}  // namespace corvane::platform::linux_x11
