#pragma once

#include "hotkey.h"
#include "util/result.h"

#include <functional>

// Global key events of the whole desktop, whichever application has the focus. A tap only
// listens: it never consumes, changes or grabs a key.
namespace corvane::platform {

struct KeyEvent {
    hotkey::Key key;
    bool down = false;
    // Synthesised by a key-synthesis device (XTEST) rather than typed on a keyboard.
    bool synthetic = false;
};

class KeyTap {
public:
    using OnKey = std::function<void(const KeyEvent&)>;

    virtual ~KeyTap() = default;

    // Delivers every press and release of a known key to `on_key`, on the calling thread, until
    // `stop` is called (success) or the tap fails or loses its connection (the error). Keys the
    // system does not know are never delivered. Fails at once when the tap cannot be created.
    virtual util::Result<void> run(const OnKey& on_key) = 0;

    // Makes a running or later `run` return. Thread-safe; may be called from any thread.
    virtual void stop() = 0;
};

}  // namespace corvane::platform
