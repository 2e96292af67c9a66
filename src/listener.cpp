#include "listener.h"

#include "inject.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::listener {
namespace {

constexpr std::string_view kTarget = "corvane_lib::listener";

bool in_a_chord(const hotkey::KeyTracker& tracker, hotkey::Key key) {
    for (const auto* chord : {&tracker.ptt_chord(), &tracker.toggle_chord(), &tracker.command_chord()}) {
        if (chord->has_value() && (*chord)->contains(key)) return true;
    }
    return false;
}

}  // namespace

void run(platform::KeyTap& tap, const hotkey::SharedTracker& tracker, util::Sender<hotkey::HotkeyEvent>& sender) {
    auto result = tap.run([&](const platform::KeyEvent& event) {
        // The application's own keys (a paste chord, typed text) must never fire a chord.
        if (event.synthetic && inject::own_keys_in_flight()) return;
        on_key_event(*tracker, sender, event.key, event.down);
    });
    if (!result) log::error(kTarget, "global hotkey listener failed: {}", result.error().chain());
}

void on_key_event(util::Guarded<hotkey::KeyTracker>& tracker, util::Sender<hotkey::HotkeyEvent>& sender,
                  hotkey::Key key, bool down) {
    hotkey::KeyTracker::Events events;
    {
        auto locked = util::lock_or_die(tracker, "tracker");
        // Never which key: only whether it belongs to a bound chord.
        if (log::enabled(log::Level::Debug, kTarget)) {
            log::debug(kTarget, "tap: key {} ({})", down ? "down" : "up",
                       in_a_chord(*locked, key) ? "chord key" : "other key");
        }
        events = down ? locked->key_down(key) : locked->key_up(key);
    }
    for (hotkey::HotkeyEvent event : events) util::ignore(sender.send(event), "a pipeline that has ended takes no more keys");
}

void start(std::shared_ptr<platform::KeyTap> tap, hotkey::SharedTracker tracker,
           util::Sender<hotkey::HotkeyEvent> sender) {
    auto started = util::spawn(
        "hotkeys", [tap = std::move(tap), tracker = std::move(tracker), sender = std::move(sender)]() mutable {
            run(*tap, tracker, sender);
            // Drop the sending end now, not when the closure is destroyed, so the pipeline sees
            // the end as soon as the listener does.
            sender = util::Sender<hotkey::HotkeyEvent>();
        });
    if (!started) throw util::ProgrammingError("spawn hotkey thread");
}

}  // namespace corvane::listener
