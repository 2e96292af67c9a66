#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace corvane::platform::linux_x11 {
namespace {

// Our connections and their last protocol error. Errors on other connections (the GUI
// toolkit's) go to the handler that was installed before ours.
struct Registry {
    std::mutex mutex;
    std::map<Display*, int> last_error;
    XErrorHandler previous = nullptr;
    XIOErrorHandler previous_io = nullptr;
    bool installed = false;
};

Registry& registry() {
    static Registry& instance = *new Registry();
    return instance;
}

int on_protocol_error(Display* display, XErrorEvent* event) {
    Registry& r = registry();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.last_error.find(display);
        if (it != r.last_error.end()) {
            it->second = event->error_code;
            return 0;
        }
        previous = r.previous;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

// Xlib's default handler of a broken connection ends the process; for our connections it
// returns, and the connection's own exit handler below marks it lost.
int on_io_error(Display* display) {
    Registry& r = registry();
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (r.last_error.contains(display)) return 0;
        previous = r.previous_io;
    }
    return previous != nullptr ? previous(display) : 0;
}

// Called by Xlib when the connection breaks; returning (instead of exiting) leaves the
// connection marked dead, and Xlib calls on it return without doing anything.
void on_connection_lost(Display*, void* user_data) { static_cast<std::atomic<bool>*>(user_data)->store(true); }

void install_locked(Registry& r) {
    if (r.installed) return;
    r.previous = XSetErrorHandler(on_protocol_error);
    r.previous_io = XSetIOErrorHandler(on_io_error);
    r.installed = true;
}

}  // namespace

void init_threads() { XInitThreads(); }

void install_error_handlers() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    install_locked(r);
}

DisplayConnection::DisplayConnection(Display* display)
    : display_(display), lost_(std::make_shared<std::atomic<bool>>(false)) {}

util::Result<std::unique_ptr<DisplayConnection>> DisplayConnection::open(const std::optional<std::string>& name) {
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    if (display == nullptr) {
        return util::Error("cannot open X display " + (name ? *name : std::string(XDisplayName(nullptr))));
    }
    std::unique_ptr<DisplayConnection> connection(new DisplayConnection(display));
    XSetIOErrorExitHandler(display, on_connection_lost, connection->lost_.get());
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    install_locked(r);
    r.last_error[display] = 0;
    return connection;
}

DisplayConnection::~DisplayConnection() {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.last_error.erase(display_);
    }
    XCloseDisplay(display_);
}

int DisplayConnection::take_error() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.last_error.find(display_);
    if (it == r.last_error.end()) return 0;
    return std::exchange(it->second, 0);
}

}  // namespace corvane::platform::linux_x11
