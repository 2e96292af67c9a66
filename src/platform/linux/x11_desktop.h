#pragma once

#include "platform/desktop.h"

#include <mutex>
#include <optional>
#include <string>

// The desktop on Linux (X11): the focused application, what the display server allows, and
// the privacy panes (none exist here).
namespace corvane::platform::linux_x11 {

class X11Desktop : public Desktop {
public:
    // `display_name`: none for $DISPLAY. Connections are opened per query, so a restarted X
    // server is found again.
    explicit X11Desktop(std::optional<std::string> display_name = std::nullopt);

    // The WM_CLASS class of the window in the root window's _NET_ACTIVE_WINDOW; none when
    // there is no display, the property is unset or 0, or the window has no class.
    std::optional<std::string> frontmost_app_id() override;
    // Available when the display has the XTEST extension.
    Capability key_synthesis() override;
    // Available when the session is not Wayland and the display has XInput2 2.0 or later.
    Capability key_listening() override;
    // Nothing to open on Linux.
    void open_privacy_pane(std::string_view anchor) override;

private:
    std::optional<std::string> display_name_;
};

}  // namespace corvane::platform::linux_x11
