#pragma once

#include "hotkey.h"
#include "platform/key_tap.h"
#include "util/channel.h"

#include <memory>

// The global key listener: the thread "hotkeys" runs the desktop's key tap and turns every key
// press and release into the shared tracker's events, which it sends to the pipeline thread.
namespace corvane::listener {

// Starts the thread "hotkeys", which runs `tap` until it fails (logged at error level as
// "global hotkey listener failed: {}") or is stopped through `tap->stop()`; then the thread
// ends and drops `sender`, the only sending end, so the pipeline's receive loop ends too.
// Throws a ProgrammingError "spawn hotkey thread" when the thread cannot be started.
void start(std::shared_ptr<platform::KeyTap> tap, hotkey::SharedTracker tracker,
           util::Sender<hotkey::HotkeyEvent> sender);

// The body of the thread "hotkeys" for a caller that starts that thread itself: runs `tap` until
// it fails (logged as above) or is stopped. Returns with `sender` still held by the caller.
void run(platform::KeyTap& tap, const hotkey::SharedTracker& tracker, util::Sender<hotkey::HotkeyEvent>& sender);

// One key change: updates the tracker under its lock, then sends the resulting events in
// order. A failed send is ignored. Throws a ProgrammingError when the tracker lock is poisoned.
void on_key_event(util::Guarded<hotkey::KeyTracker>& tracker, util::Sender<hotkey::HotkeyEvent>& sender,
                  hotkey::Key key, bool down);

}  // namespace corvane::listener
