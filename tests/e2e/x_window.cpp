/*
 * Answers two questions another X client can ask about an application's windows: whether a
 * top-level window of a given process with a given title is viewable, and how many distinct
 * colours it shows. The private Display struct holds the connection and three atoms interned once
 * by the constructor; both queries read them. The helpers read a window's single 32-bit CARDINAL
 * property (the process id) and its UTF8_STRING title. An error handler that returns 0 is
 * installed, because Xlib's default handler ends the program when a window vanishes mid-query.
 */
#include "e2e/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <set>
#include <stdexcept>

namespace corvane::e2e {

struct XWindows::Display {
    ::Display* x = nullptr;
    Atom pid_atom = None;
    Atom name_atom = None;
    Atom utf8_atom = None;
};

namespace {

// Ignores the errors of a window that goes away while it is being looked at.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }

// Reads one item of a CARDINAL property; nullopt when it is missing or is not a single 32-bit
// value.
std::optional<unsigned long> cardinal(::Display* x, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<unsigned long> value;
    // With format 32, Xlib returns each item as a C long, even on 64-bit hosts, so reading an
    // unsigned long has the right width.
    if (format == 32 && count == 1) value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return value;
}

// Reads at most 256 32-bit units (1024 bytes) of the UTF-8 title, so longer titles come back cut;
// the result is empty when there is no title.
std::string title(::Display* x, Window window, Atom name_atom, Atom utf8_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(x, window, name_atom, 0, 256, False, utf8_atom, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        // The property has 8-bit format, so count is the number of bytes.
        out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

}  // namespace

// On failure the half-built Display is freed before throwing, so the destructor never sees a null
// connection.
XWindows::XWindows() : display_(new Display) {
    display_->x = XOpenDisplay(nullptr);
    if (display_->x == nullptr) {
        delete display_;
        throw std::runtime_error("cannot open the X display");
    }
    XSetErrorHandler(ignore_errors);
    display_->pid_atom = XInternAtom(display_->x, "_NET_WM_PID", False);
    display_->name_atom = XInternAtom(display_->x, "_NET_WM_NAME", False);
    display_->utf8_atom = XInternAtom(display_->x, "UTF8_STRING", False);
}

XWindows::~XWindows() {
    XCloseDisplay(display_->x);
    delete display_;
}

// Only the root's direct children are examined, and the first match wins.
std::optional<unsigned long> XWindows::viewable(pid_t pid, const std::string& wanted) {
    ::Display* x = display_->x;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return std::nullopt;
    std::optional<unsigned long> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        const Window window = children[i];
        XWindowAttributes attributes;
        if (XGetWindowAttributes(x, window, &attributes) == 0 || attributes.map_state != IsViewable) continue;
        // A window without _NET_WM_PID yields nullopt, which equals no pid, so such a window is
        // skipped.
        if (cardinal(x, window, display_->pid_atom) != static_cast<unsigned long>(pid)) continue;
        if (title(x, window, display_->name_atom, display_->utf8_atom) == wanted) found = window;
    }
    if (children != nullptr) XFree(children);
    return found;
}

std::size_t XWindows::colours(unsigned long window) {
    ::Display* x = display_->x;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x, window, &attributes) == 0 || attributes.width < 2 || attributes.height < 2) return 0;
    XImage* image = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    // Samples a 48 × 48 grid that includes both edges, so at most 2304 colours are counted: for a
    // width of 1280, gx = 47 gives 47 × 1279 / 47 = 1279, the last column.
    constexpr int kGrid = 48;
    for (int gy = 0; gy < kGrid; ++gy) {
        for (int gx = 0; gx < kGrid; ++gx) {
            seen.insert(XGetPixel(image, gx * (attributes.width - 1) / (kGrid - 1),
                                  gy * (attributes.height - 1) / (kGrid - 1)));
        }
    }
    XDestroyImage(image);
    return seen.size();
}

}  // namespace corvane::e2e
