/*
 * Checks the global hotkey listener, which turns the key tap's presses into tracker events sent on
 * a channel. Each Rig builds a fake tap, a shared KeyTracker bound to AltRight for push-to-talk, a
 * three-key chord and AltRight+ShiftRight, then starts the listener with the channel's sender and
 * keeps the receiver. Tests press keys on the tap, wait until it has handed them all over, and
 * read what arrived. They cover auto-repeat and chord hand-over, the app's own synthetic keys,
 * failure closing the channel, and debug lines that give only a key's class.
 */
#include "listener.h"

#include "fakes/fake_key_synth.h"
#include "fakes/fake_key_tap.h"
#include "fakes/log_capture.h"
#include "inject.h"

#include <gtest/gtest.h>

namespace corvane::listener {
namespace {

using hotkey::HotkeyEvent;
using hotkey::Key;
using Events = std::vector<HotkeyEvent>;

struct Rig {
    // `before_start` prepares the tap before the listener runs it.
    explicit Rig(const std::function<void(testing::FakeKeyTap&)>& before_start = {}) {
        // The hook runs before start, so a tap told to fail does so on the listener's first use of
        // it.
        if (before_start) before_start(*tap);
        auto [tx, rx] = util::channel<HotkeyEvent>();
        receiver.emplace(std::move(rx));
        // The receiver is stored before start, so no event can be sent before the test can read
        // it.
        start(tap, tracker, std::move(tx));
    }
    ~Rig() { tap->stop(); }

    // Everything received once the tap has handed every queued key over.
    Events drain() {
        // Without this wait, try_recv could return empty while keys are still queued in the tap,
        // and a later drain would get them.
        EXPECT_TRUE(tap->wait_drained());
        Events out;
        while (auto event = receiver->try_recv()) out.push_back(*event);
        return out;
    }

    std::shared_ptr<testing::FakeKeyTap> tap = std::make_shared<testing::FakeKeyTap>();
    hotkey::SharedTracker tracker = std::make_shared<util::Guarded<hotkey::KeyTracker>>(
        std::in_place, "AltRight", "ControlLeft+AltLeft+Space", "AltRight+ShiftRight");
    std::optional<util::Receiver<HotkeyEvent>> receiver;
};

TEST(Listener, KeysBecomeTrackerEventsOnTheChannel) {
    Rig rig;
    // The repeated AltGr press gives no second PttPressed: the tracker reports a change of state,
    // not every key-down.
    rig.tap->press(Key::AltGr);
    rig.tap->press(Key::AltGr);  // auto-repeat
    EXPECT_EQ(rig.drain(), (Events{HotkeyEvent::PttPressed}));
    // Adding ShiftRight completes the AltRight+ShiftRight chord, so push-to-talk gives way to the
    // command. Releasing ShiftRight ends the command, and because AltGr is still held push-to-talk
    // starts again, then ends with AltGr.
    rig.tap->press(Key::ShiftRight);
    EXPECT_EQ(rig.drain(), (Events{HotkeyEvent::CommandPressed, HotkeyEvent::PttReleased}));
    rig.tap->release(Key::ShiftRight);
    rig.tap->release(Key::AltGr);
    EXPECT_EQ(rig.drain(), (Events{HotkeyEvent::CommandReleased, HotkeyEvent::PttPressed, HotkeyEvent::PttReleased}));
}

TEST(Listener, OwnSynthesisedKeysNeverReachTheTracker) {
    Rig rig;
    (*rig.tracker->lock())->set_bindings("KeyH", "", "");
    // While a delivery types "h", its synthetic H goes by unseen; an H typed on the keyboard
    // at the same moment counts.
    testing::FakeKeySynth synth;
    // A real H on the keyboard during the delivery still counts, so only the synthetic press and
    // release are filtered out; exactly one PttPressed is expected.
    synth.on_action([&](const std::string& action) {
        if (action != "type:h") return;
        rig.tap->press(Key::KeyH, /*synthetic=*/true);
        rig.tap->release(Key::KeyH, /*synthetic=*/true);
        rig.tap->press(Key::KeyH, /*synthetic=*/false);
        rig.tap->wait_drained();
    });
    // The injector gets a manual clock and a dispatch cell that is never filled, so inject_text
    // runs with no main-thread dispatcher.
    inject::InjectLock lock;
    util::OnceCell<inject::MainDispatch> no_dispatch;
    inject::Services services;
    services.make_synth = synth.factory();
    services.clock = std::make_shared<util::ManualClock>();
    services.lock = &lock;
    services.dispatch = &no_dispatch;
    inject::Injector injector(std::move(services));
    ASSERT_TRUE(injector.inject_text("h", true).ok());
    EXPECT_EQ(rig.drain(), (Events{HotkeyEvent::PttPressed}));
}

TEST(Listener, FailureIsLoggedAndClosesTheChannel) {
    testing::LogCapture logs("error");
    struct Case {
        const char* name;
        std::function<void(testing::FakeKeyTap&)> fail;
        const char* message;
    };
    const Case cases[] = {
        {"cannot start", [](auto& tap) { tap.fail_start("XInput2 2.0 is not available"); },
         "XInput2 2.0 is not available"},
        {"connection lost", [](auto& tap) { tap.lose_connection("lost the connection to the X server"); },
         "lost the connection to the X server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        Rig rig(c.fail);
        // recv with no value means the listener dropped its sender after the failure, so a
        // consumer blocked on the channel wakes instead of waiting forever.
        EXPECT_FALSE(rig.receiver->recv().has_value());  // every sender gone
        EXPECT_TRUE(
            logs.has("ERROR", "corvane_lib::listener", std::string("global hotkey listener failed: ") + c.message));
    }
    // A later start listens again.
    Rig again;
    // A new Rig after both failures must work again, so a failed listener leaves no state that
    // blocks the next start.
    again.tap->press(Key::AltGr);
    EXPECT_EQ(again.drain(), (Events{HotkeyEvent::PttPressed}));
}

TEST(Listener, DebugLineNeverNamesTheKey) {
    testing::LogCapture logs("corvane_lib::listener=debug");
    Rig rig;
    rig.tap->press(Key::KeyQ);
    rig.tap->press(Key::AltGr);
    rig.drain();
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Key Q and AltGr are logged only as "other key" and "chord key", so the debug log never
    // records what was typed.
    EXPECT_TRUE(lines[0].ends_with("tap: key down (other key)"));
    EXPECT_TRUE(lines[1].ends_with("tap: key down (chord key)"));
}

}  // namespace
}  // namespace corvane::listener
