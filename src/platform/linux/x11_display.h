#pragma once

#include "util/result.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

// An X display connection that survives the loss of the X server: Xlib's default reaction,
// ending the process, is replaced by marking the connection lost, and protocol errors on it
// are recorded instead of ending the process.
// Xlib's display type, declared here so that this header does not bring in Xlib's macros.
typedef struct _XDisplay Display;

namespace corvane::platform::linux_x11 {

// Makes Xlib safe for connections shared between threads (XInitThreads). First thing, from the
// main thread, before any display is opened.
void init_threads();

// Installs our protocol and I/O error handlers (which pass errors on connections not ours to
// the handlers installed before them). Once per process, from the main thread, after the GUI
// toolkit has opened its display and before any other thread opens one; later calls do
// nothing. A connection opened before it installs them itself.
void install_error_handlers();

class DisplayConnection {
public:
    // Opens `name` (none: $DISPLAY); fails with "cannot open X display {name}".
    static util::Result<std::unique_ptr<DisplayConnection>> open(const std::optional<std::string>& name);
    ~DisplayConnection();
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

    Display* get() const { return display_; }
    // True once the connection to the server broke. Every later request on it does nothing.
    bool lost() const { return lost_->load(); }
    // Takes (and clears) the code of the last protocol error on this connection, 0 for none.
    int take_error();

private:
    explicit DisplayConnection(Display* display);

    Display* display_;
    std::shared_ptr<std::atomic<bool>> lost_;
};

}  // namespace corvane::platform::linux_x11
