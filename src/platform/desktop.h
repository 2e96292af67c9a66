#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the application needs to know of, and ask of, the desktop it runs on.
namespace corvane::platform {

// Whether a desktop capability can be used, and why not.
struct Capability {
    bool available = false;
    std::string detail;  // why it is unavailable; empty when available
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // The identifier of the application that has the keyboard focus (on Linux: the WM_CLASS
    // class of the window named by _NET_ACTIVE_WINDOW), or none. Thread-safe.
    virtual std::optional<std::string> frontmost_app_id() = 0;

    // Whether synthesised key events can be posted (on Linux: the display has XTEST).
    virtual Capability key_synthesis() = 0;
    // Whether global key events of other applications can be observed (on Linux: XInput2
    // 2.0 or later on an X11 session, not Wayland).
    virtual Capability key_listening() = 0;

    // Opens the system's settings pane for a privacy permission, where one exists. Never runs
    // a shell. Nothing to open on Linux.
    virtual void open_privacy_pane(std::string_view anchor) = 0;
};

}  // namespace corvane::platform
