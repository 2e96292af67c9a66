/*
 * Tests macOS event-tap decoding: key_for_keycode maps virtual key codes to hotkey::Key or to
 * nothing, and TapDecoder turns key-down, key-up and flags-changed events into lists of KeyChange.
 * Each decoding case gets a fresh decoder and runs its steps in order through it, so a step's
 * expected changes may depend on the steps before it.
 */
#include "macos_tap.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::macos_tap {
namespace {

using hotkey::Key;
using Changes = std::vector<KeyChange>;

TEST(MacosTap, KeyCodesMapOneToOneAndUnknownCodesAreDropped) {
    EXPECT_EQ(key_for_keycode(0), Key::KeyA);
    EXPECT_EQ(key_for_keycode(61), Key::AltGr);
    EXPECT_EQ(key_for_keycode(122), Key::F1);
    EXPECT_EQ(key_for_keycode(50), Key::Backquote);
    EXPECT_EQ(key_for_keycode(36), std::nullopt);   // Return
    EXPECT_EQ(key_for_keycode(123), std::nullopt);  // an arrow key
    // Every key but fn has exactly one code through key events (fn arrives as a flag).
    std::set<Key> seen;
    // Every code below 256 is scanned; each mapped key must appear only once, and together they
    // must number KEY_COUNT.
    for (std::uint16_t code = 0; code < 256; ++code) {
        if (auto key = key_for_keycode(code)) {
            EXPECT_TRUE(seen.insert(*key).second) << code;
        }
    }
    EXPECT_EQ(seen.size(), hotkey::KEY_COUNT);
}

TEST(MacosTap, EventsDecodeToKeyChanges) {
    struct Step {
        std::uint32_t type;
        std::uint16_t keycode;
        std::uint64_t flags;
        Changes expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // One flags-changed event can report several changes, as in the ControlLeft step, where a
    // second modifier's flag is reported too. Unmapped key codes and unknown event types give an
    // empty list.
    const Case cases[] = {
        {"right option held and released",
         {{EVENT_FLAGS_CHANGED, 61, 0x80040, {{Key::AltGr, true}}},
          {EVENT_FLAGS_CHANGED, 61, 0, {{Key::AltGr, false}}}}},
        {"left shift joins a held right shift",
         {{EVENT_FLAGS_CHANGED, 60, 0x20004, {{Key::ShiftRight, true}}},
          {EVENT_FLAGS_CHANGED, 56, 0x20006, {{Key::ShiftLeft, true}}}}},
        {"caps lock on and off",
         {{EVENT_FLAGS_CHANGED, 57, 0x10000, {{Key::CapsLock, true}}},
          {EVENT_FLAGS_CHANGED, 57, 0, {{Key::CapsLock, false}}}}},
        {"fn alone uses the side-less table", {{EVENT_FLAGS_CHANGED, 63, 0x800000, {{Key::Function, true}}}}},
        {"a modifier held at start shows at the first change",
         {{EVENT_FLAGS_CHANGED, 58, 0x80021, {{Key::ControlLeft, true}, {Key::Alt, true}}}}},
        {"key down and up; unknown and other events ignored",
         {{EVENT_KEY_DOWN, 0, 0, {{Key::KeyA, true}}},
          {EVENT_KEY_UP, 0, 0, {{Key::KeyA, false}}},
          {EVENT_KEY_DOWN, 36, 0, {}},
          {0xFFFFFFFE, 0, 0x80040, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TapDecoder decoder;
        // Each step is checked against the same decoder, so later steps see what earlier ones left
        // behind.
        for (const Step& step : c.steps) EXPECT_EQ(decoder.decode(step.type, step.keycode, step.flags), step.expected);
    }
}

}  // namespace
}  // namespace corvane::macos_tap
