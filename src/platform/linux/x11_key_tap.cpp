#include "platform/linux/x11_key_tap.h"

#include "platform/linux/x11_display.h"
#include "util/log.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string_view>

namespace corvane::platform::linux_x11 {

using hotkey::Key;

std::optional<Key> key_from_x11_keycode(unsigned keycode) {
    struct Entry {
        unsigned code;
        Key key;
    };
    static constexpr std::array<Entry, 61> table{{
        {9, Key::Escape},       {10, Key::Num1},
        {11, Key::Num2},        {12, Key::Num3},
        {13, Key::Num4},        {14, Key::Num5},
        {15, Key::Num6},        {16, Key::Num7},
        {17, Key::Num8},        {18, Key::Num9},
        {19, Key::Num0},        {23, Key::Tab},
        {24, Key::KeyQ},        {25, Key::KeyW},
        {26, Key::KeyE},        {27, Key::KeyR},
        {28, Key::KeyT},        {29, Key::KeyY},
        {30, Key::KeyU},        {31, Key::KeyI},
        {32, Key::KeyO},        {33, Key::KeyP},
        {37, Key::ControlLeft}, {38, Key::KeyA},
        {39, Key::KeyS},        {40, Key::KeyD},
        {41, Key::KeyF},        {42, Key::KeyG},
        {43, Key::KeyH},        {44, Key::KeyJ},
        {45, Key::KeyK},        {46, Key::KeyL},
        {49, Key::Backquote},   {50, Key::ShiftLeft},
        {52, Key::KeyZ},        {53, Key::KeyX},
        {54, Key::KeyC},        {55, Key::KeyV},
        {56, Key::KeyB},        {57, Key::KeyN},
        {58, Key::KeyM},        {62, Key::ShiftRight},
        {64, Key::Alt},         {65, Key::Space},
        {66, Key::CapsLock},    {67, Key::F1},
        {68, Key::F2},          {69, Key::F3},
        {70, Key::F4},          {71, Key::F5},
        {72, Key::F6},          {73, Key::F7},
        {74, Key::F8},          {75, Key::F9},
        {76, Key::F10},         {95, Key::F11},
        {96, Key::F12},         {105, Key::ControlRight},
        {108, Key::AltGr},      {133, Key::MetaLeft},
        {134, Key::MetaRight},
    }};
    for (const Entry& entry : table) {
        if (entry.code == keycode) return entry.key;
    }
    return std::nullopt;
}

namespace {

// The slave devices whose events XTest makes ("Virtual core XTEST keyboard").
std::set<int> xtest_devices(Display* display) {
    std::set<int> ids;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].name != nullptr && std::string_view(devices[i].name).find("XTEST") != std::string_view::npos) {
            ids.insert(devices[i].deviceid);
        }
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
    return ids;
}

}  // namespace

X11KeyTap::X11KeyTap(std::optional<std::string> display_name) : display_name_(std::move(display_name)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

X11KeyTap::~X11KeyTap() {
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

void X11KeyTap::stop() {
    stopped_.store(true);
    if (wake_[1] >= 0) {
        const char byte = 1;
        util::ignore(::write(wake_[1], &byte, 1), "a full pipe already holds a wake-up");
    }
}

util::Result<void> X11KeyTap::run(const OnKey& on_key) {
    if (wake_[0] < 0) return util::Error("cannot create the key tap's wake-up pipe");
    auto opened = DisplayConnection::open(display_name_);
    if (!opened) return opened.error();
    DisplayConnection& connection = **opened;
    Display* display = connection.get();

    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        return util::Error("XInput2 2.0 is not available");
    }
    const std::set<int> synthetic_sources = xtest_devices(display);

    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask_bits{};
    XISetMask(mask_bits.data(), XI_RawKeyPress);
    XISetMask(mask_bits.data(), XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(mask_bits.size()), mask_bits.data()};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
    if (connection.lost()) return util::Error("lost the connection to the X server");
    log::info("corvane_lib::listener", "XInput2 key listener running on display {}", DisplayString(display));

    std::array<pollfd, 2> fds{{{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}}};
    while (!stopped_.load()) {
        while (XPending(display) > 0) {
            XEvent xevent;
            XNextEvent(display, &xevent);
            XGenericEventCookie* cookie = &xevent.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie))
                continue;
            if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
                const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                if (auto key = key_from_x11_keycode(static_cast<unsigned>(raw->detail))) {
                    on_key(KeyEvent{*key, cookie->evtype == XI_RawKeyPress, synthetic_sources.contains(raw->sourceid)});
                }
            }
            XFreeEventData(display, cookie);
        }
        if (connection.lost()) return util::Error("lost the connection to the X server");
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return util::Error("waiting for key events failed");
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            // Let Xlib see the broken connection (it reports it through the connection's handler).
            XNoOp(display);
            XFlush(display);
            util::ignore(XPending(display), "called for its side effect: Xlib notices the broken connection");
            if (connection.lost()) return util::Error("lost the connection to the X server");
        }
    }
    char drain[64];
    while (::read(wake_[0], drain, sizeof drain) > 0) {}
    stopped_.store(false);
    return util::ok();
}

}  // namespace corvane::platform::linux_x11
