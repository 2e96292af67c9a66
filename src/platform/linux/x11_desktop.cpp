/*
 * Answers desktop questions for the X display named at construction: which application's window is
 * active, and whether keys can be typed (XTEST) or heard globally (XInput2). Each query opens its
 * own display connection through DisplayConnection::open. A failure to open yields no answer, or
 * an unavailable capability carrying the connection's error text.
 */
#include "platform/linux/x11_desktop.h"

#include "platform/linux/x11_display.h"
#include "util/log.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string_view>

namespace corvane::platform::linux_x11 {
namespace {

constexpr std::string_view kTarget = "corvane_lib::desktop";

// A Wayland session is assumed when XDG_SESSION_TYPE is exactly "wayland" or when WAYLAND_DISPLAY
// is set and non-empty.
bool wayland_session() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
    return (session != nullptr && std::string_view(session) == "wayland") ||
           (wayland_display != nullptr && *wayland_display != '\0');
}

std::optional<Window> active_window(Display* display) {
    // This is an only-if-exists lookup: when no client ever created the atom, there is no active
    // window to ask about.
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // One 32-bit item of type WINDOW is read from the root window; any other shape, or a window of
    // 0, counts as none.
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format,
                           &items, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    const Window window = (type == XA_WINDOW && format == 32 && items == 1) ? *reinterpret_cast<Window*>(data) : None;
    XFree(data);
    if (window == None) return std::nullopt;
    return window;
}

}  // namespace

X11Desktop::X11Desktop(std::optional<std::string> display_name) : display_name_(std::move(display_name)) {}

std::optional<std::string> X11Desktop::frontmost_app_id() {
    auto connection = DisplayConnection::open(display_name_);
    if (!connection) return std::nullopt;
    Display* display = (*connection)->get();
    const auto window = active_window(display);
    if (!window) return std::nullopt;
    XClassHint hint{nullptr, nullptr};
    std::optional<std::string> app;
    // The class half of WM_CLASS names the application; an empty class counts as none, and both
    // strings are freed whatever is kept.
    if (XGetClassHint(display, *window, &hint) != 0) {
        if (hint.res_class != nullptr && *hint.res_class != '\0') app = hint.res_class;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    // The active window can vanish between the two requests; the error that leaves is taken from
    // the connection and ignored.
    util::ignore((*connection)->take_error(), "a window that vanished meanwhile has no class");
    return app;
}

Capability X11Desktop::key_synthesis() {
    auto connection = DisplayConnection::open(display_name_);
    if (!connection) return {false, connection.error().outer()};
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension((*connection)->get(), &event, &error, &major, &minor)) {
        return {false, "the X server has no XTEST extension, so no keys can be typed"};
    }
    return {true, ""};
}

Capability X11Desktop::key_listening() {
    // This is checked before connecting, because under Wayland an X connection may still open yet
    // see no other program's keys.
    if (wayland_session()) {
        return {false,
                "this is a Wayland session: global hotkeys need an X11 session (under Wayland an X "
                "program sees no other program's keys)"};
    }
    auto connection = DisplayConnection::open(display_name_);
    if (!connection) return {false, connection.error().outer()};
    Display* display = (*connection)->get();
    // Major 2, minor 0 tell XIQueryVersion the version this client speaks; the query fails when
    // the server offers none it can match.
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        return {false, "the X server has no XInput2 2.0, so global hotkeys cannot be heard"};
    }
    return {true, ""};
}

void X11Desktop::open_privacy_pane(std::string_view anchor) {
    // No privacy pane is opened on Linux, so the request is only logged.
    log::debug(kTarget, "no privacy settings pane to open for {} on Linux", anchor);
}

}  // namespace corvane::platform::linux_x11
