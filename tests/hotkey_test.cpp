/*
 * Tests the hotkey layer: the key-name table and its lookup, the byte values of hotkey events,
 * parsing of "+"-joined chord bindings, chord matching against held keys, and the events a
 * KeyTracker gives for each key going down or up under its three bindings (push-to-talk, toggle,
 * command). Table-driven suites feed ParseCase and SequenceCase rows through one parameterised
 * test each. Sequence rows are replayed in order on one tracker, so each step's expected events
 * depend on every step before it. The last test sets the process-wide TRACKER, so it passes only
 * if nothing in the same process set it first.
 */
#include "hotkey.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <set>

namespace corvane::hotkey {
// These overloads let gtest print events by name and keys by number in failure messages. They sit
// in the hotkey namespace so that argument-dependent lookup finds them.
void PrintTo(HotkeyEvent e, std::ostream* os) { *os << to_string(e); }
void PrintTo(Key k, std::ostream* os) { *os << "Key#" << static_cast<int>(k); }
}  // namespace corvane::hotkey

using namespace corvane::hotkey;
using E = HotkeyEvent;
using Events = KeyTracker::Events;

namespace {
// Default bindings shared by many tests. AltRight names Key::AltGr and AltLeft names Key::Alt,
// which is why the sequence rows press those keys.
constexpr const char* DEFAULT_PTT = "AltRight";
constexpr const char* DEFAULT_TOGGLE = "ControlLeft+AltLeft+Space";
constexpr const char* DEFAULT_COMMAND = "AltRight+ShiftRight";
}  // namespace

// Each table name must be unique and must map back to its own entry through key_from_name. The set
// of keys reached must have KEY_COUNT members, so every key has at least one name. The alias
// checks cover names whose enum keys are spelled differently.
TEST(KeyNames, NameEveryKeyOnceWithFourAliases) {
    std::set<Key> named;
    std::set<std::string_view> names;
    for (const auto& entry : KEY_NAMES) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        named.insert(entry.key);
        EXPECT_EQ(key_from_name(entry.name), entry.key) << entry.name;
    }
    EXPECT_EQ(named.size(), KEY_COUNT);
    EXPECT_EQ(key_from_name("AltLeft"), Key::Alt);
    EXPECT_EQ(key_from_name("AltRight"), Key::AltGr);
    EXPECT_EQ(key_from_name("CmdLeft"), Key::MetaLeft);
    EXPECT_EQ(key_from_name("CmdRight"), Key::MetaRight);
    EXPECT_EQ(key_from_name("Num7"), Key::Num7);
    EXPECT_EQ(key_from_name("KeyQ"), Key::KeyQ);
    EXPECT_EQ(key_from_name("F12"), Key::F12);
}

// The test name says events travel as their byte. These numbers are therefore fixed, and
// reordering the enum makes this test fail.
TEST(HotkeyEvent, TravelsAsItsByte) {
    EXPECT_EQ(static_cast<int>(E::PttPressed), 0);
    EXPECT_EQ(static_cast<int>(E::PttReleased), 1);
    EXPECT_EQ(static_cast<int>(E::TogglePressed), 2);
    EXPECT_EQ(static_cast<int>(E::CommandPressed), 3);
    EXPECT_EQ(static_cast<int>(E::CommandReleased), 4);
}

struct ParseCase {
    const char* binding;
    // nullopt means parsing must fail. Otherwise it holds the trimmed names in the order written.
    std::optional<std::vector<std::string>> names;
};

class ChordParse : public ::testing::TestWithParam<ParseCase> {};

// Parsing must succeed exactly when names are expected. names() returns the names as written after
// trimming, not the keys they resolve to, so duplicates and aliases stay visible.
TEST_P(ChordParse, GivesTrimmedNamesOrNothing) {
    const auto& c = GetParam();
    const auto chord = Chord::parse(c.binding);
    ASSERT_EQ(chord.has_value(), c.names.has_value()) << c.binding;
    if (chord) {
        EXPECT_EQ(chord->names(), *c.names);
    }
}

using Names = std::vector<std::string>;
// Empty pieces between plus signs are dropped ("ControlLeft++KeyA" and "+F1+" both parse), but a
// binding with no names fails. Names must match exactly and are case-sensitive, so "altright",
// "Keya", "KeyAB", "Num10", "F0", "F13" and "Key A" fail. Side-less names such as "Shift",
// "Control" and "Meta" are rejected, although "Alt" is accepted. One unknown name rejects the
// whole binding wherever it stands.
INSTANTIATE_TEST_SUITE_P(
    Table, ChordParse,
    ::testing::Values(ParseCase{"AltRight", Names{"AltRight"}},
                      ParseCase{"ControlLeft+AltLeft+Space", Names{"ControlLeft", "AltLeft", "Space"}},
                      ParseCase{"  AltRight + ShiftRight ", Names{"AltRight", "ShiftRight"}},
                      ParseCase{"ControlLeft++KeyA", Names{"ControlLeft", "KeyA"}}, ParseCase{"+F1+", Names{"F1"}},
                      ParseCase{"\u00a0F1\t+\u3000Num0", Names{"F1", "Num0"}},       // Unicode white space is trimmed
                      ParseCase{"Alt+AltLeft+Alt", Names{"Alt", "AltLeft", "Alt"}},  // duplicates kept as written
                      ParseCase{"", std::nullopt}, ParseCase{" + +  ", std::nullopt},
                      ParseCase{"altright", std::nullopt}, ParseCase{"Ctrl+KeyA", std::nullopt},
                      ParseCase{"KeyA+Ctrl", std::nullopt},  // one bad name disables the whole binding
                      ParseCase{"Keya", std::nullopt}, ParseCase{"KeyAB", std::nullopt},
                      ParseCase{"Num10", std::nullopt}, ParseCase{"F13", std::nullopt}, ParseCase{"F0", std::nullopt},
                      ParseCase{"Key A", std::nullopt}, ParseCase{"Shift", std::nullopt},
                      ParseCase{"Control", std::nullopt}, ParseCase{"Meta", std::nullopt},
                      ParseCase{"Cmd", std::nullopt}, ParseCase{"Opt", std::nullopt}, ParseCase{"Enter", std::nullopt},
                      ParseCase{"ArrowUp", std::nullopt}, ParseCase{"Minus", std::nullopt},
                      ParseCase{"Numpad1", std::nullopt}));

// A chord is satisfied when every one of its keys is held. Extra keys, such as ShiftLeft here, do
// not stop it from being satisfied.
TEST(Chord, IsSatisfiedByItsKeysWhateverElseIsHeld) {
    const auto chord = Chord::parse("ControlLeft+KeyK");
    ASSERT_TRUE(chord);
    KeySet pressed;
    EXPECT_FALSE(chord->is_satisfied_by(pressed));
    pressed.insert(Key::ControlLeft);
    EXPECT_FALSE(chord->is_satisfied_by(pressed));
    pressed.insert(Key::ShiftLeft);
    pressed.insert(Key::KeyK);
    EXPECT_TRUE(chord->is_satisfied_by(pressed));

    // Two names of left Option make a one-key chord.
    const auto twice = Chord::parse("Alt+AltLeft");
    // "Alt" and "AltLeft" both name Key::Alt, so this chord needs only that one key.
    ASSERT_TRUE(twice);
    KeySet alt;
    alt.insert(Key::Alt);
    EXPECT_TRUE(twice->is_satisfied_by(alt));
    // CmdLeft resolves to MetaLeft. The immediately invoked lambda builds the held set in place.
    EXPECT_TRUE(Chord::parse("CmdLeft")->is_satisfied_by([] {
        KeySet s;
        s.insert(Key::MetaLeft);
        return s;
    }()));
}

// A key sequence: each step is a key going down (true) or up (false) and the events expected.
struct Step {
    // true is a key going down, false is a key going up.
    bool down;
    Key key;
    // The exact events expected, in order. An empty list means the change must give nothing.
    Events events;
};

// Bindings are raw strings, so a row can pass text that fails to parse and check that the binding
// stays disabled.
struct SequenceCase {
    const char* name;
    const char* ptt;
    const char* toggle;
    const char* command;
    std::vector<Step> steps;
};

class KeySequence : public ::testing::TestWithParam<SequenceCase> {};

// Each row gets a fresh tracker and applies its steps in order. The step index in the message
// points to the first change that went wrong.
TEST_P(KeySequence, GivesTheEventsOfEachChange) {
    const auto& c = GetParam();
    KeyTracker tracker(c.ptt, c.toggle, c.command);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto& step = c.steps[i];
        const Events got = step.down ? tracker.key_down(step.key) : tracker.key_up(step.key);
        EXPECT_EQ(got, step.events) << c.name << ", step " << i;
    }
}

// DOWN and UP fill Step::down so that the rows read as presses and releases.
constexpr bool DOWN = true;
constexpr bool UP = false;

// The default command chord, AltRight+ShiftRight, contains the ptt chord. Adding ShiftRight while
// AltGr is held therefore gives CommandPressed and then PttReleased, and dropping ShiftRight hands
// back with CommandReleased and then PttPressed. In the F5 row, F5+F6 toggles without ending ptt.
// F5+F7 gives CommandPressed and PttReleased. Releasing F5 gives only CommandReleased, because
// ptt's own key is now up. Repeated downs and stray ups give nothing. Toggle fires only on the
// change that completes its chord. When the command and ptt chords hold the same keys, only
// command events appear.
INSTANTIATE_TEST_SUITE_P(
    Table, KeySequence,
    ::testing::Values(SequenceCase{"ptt press and release",
                                   DEFAULT_PTT,
                                   DEFAULT_TOGGLE,
                                   DEFAULT_COMMAND,
                                   {{DOWN, Key::AltGr, {E::PttPressed}}, {UP, Key::AltGr, {E::PttReleased}}}},
                      SequenceCase{"command takes over from ptt and hands back",
                                   DEFAULT_PTT,
                                   DEFAULT_TOGGLE,
                                   DEFAULT_COMMAND,
                                   {{DOWN, Key::AltGr, {E::PttPressed}},
                                    {DOWN, Key::ShiftRight, {E::CommandPressed, E::PttReleased}},
                                    {UP, Key::ShiftRight, {E::CommandReleased, E::PttPressed}},
                                    {UP, Key::AltGr, {E::PttReleased}}}},
                      SequenceCase{"command pressed shift first",
                                   DEFAULT_PTT,
                                   DEFAULT_TOGGLE,
                                   DEFAULT_COMMAND,
                                   {{DOWN, Key::ShiftRight, {}},
                                    {DOWN, Key::AltGr, {E::CommandPressed}},
                                    {UP, Key::AltGr, {E::CommandReleased}},
                                    {UP, Key::ShiftRight, {}}}},
                      SequenceCase{"auto-repeat and stray key-up",
                                   DEFAULT_PTT,
                                   DEFAULT_TOGGLE,
                                   DEFAULT_COMMAND,
                                   {{UP, Key::AltGr, {}},
                                    {DOWN, Key::AltGr, {E::PttPressed}},
                                    {DOWN, Key::AltGr, {}},
                                    {DOWN, Key::AltGr, {}},
                                    {UP, Key::AltGr, {E::PttReleased}},
                                    {UP, Key::AltGr, {}}}},
                      SequenceCase{"other keys do not disturb a held chord",
                                   DEFAULT_PTT,
                                   DEFAULT_TOGGLE,
                                   DEFAULT_COMMAND,
                                   {{DOWN, Key::ControlRight, {}},
                                    {DOWN, Key::AltGr, {E::PttPressed}},
                                    {DOWN, Key::KeyJ, {}},
                                    {UP, Key::ControlRight, {}},
                                    {UP, Key::KeyJ, {}},
                                    {UP, Key::AltGr, {E::PttReleased}}}},
                      SequenceCase{"toggle fires once per press",
                                   DEFAULT_PTT,
                                   DEFAULT_TOGGLE,
                                   DEFAULT_COMMAND,
                                   {{DOWN, Key::ControlLeft, {}},
                                    {DOWN, Key::Alt, {}},
                                    {DOWN, Key::Space, {E::TogglePressed}},
                                    {DOWN, Key::KeyX, {}},
                                    {UP, Key::KeyX, {}},
                                    {UP, Key::Space, {}},
                                    {DOWN, Key::Space, {E::TogglePressed}},
                                    {UP, Key::Space, {}},
                                    {UP, Key::Alt, {}},
                                    {UP, Key::ControlLeft, {}}}},
                      SequenceCase{"command chord equal to ptt chord only gives command events",
                                   "ShiftLeft+KeyD",
                                   DEFAULT_TOGGLE,
                                   "KeyD+ShiftLeft",
                                   {{DOWN, Key::ShiftLeft, {}},
                                    {DOWN, Key::KeyD, {E::CommandPressed}},
                                    {UP, Key::KeyD, {E::CommandReleased}},
                                    {UP, Key::ShiftLeft, {}}}},
                      SequenceCase{"ptt, toggle and command together",
                                   "F5",
                                   "F5+F6",
                                   "F5+F7",
                                   {{DOWN, Key::F5, {E::PttPressed}},
                                    {DOWN, Key::F6, {E::TogglePressed}},
                                    {DOWN, Key::F7, {E::CommandPressed, E::PttReleased}},
                                    {UP, Key::F5, {E::CommandReleased}}}},
                      SequenceCase{"disabled bindings never fire",
                                   "ctrl",
                                   "",
                                   "+",
                                   {{DOWN, Key::ControlLeft, {}}, {DOWN, Key::AltGr, {}}, {UP, Key::ControlLeft, {}}}}),
    [](const auto& info) {
        // Turns a row name into a valid gtest name by replacing each non-alphanumeric byte with
        // '_'. For example, "auto-repeat and stray key-up" becomes "auto_repeat_and_stray_key_up".
        // The unsigned char cast keeps isalnum defined for bytes above 127.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// set_bindings gives no events of its own. The latch of the old ptt chord is released at the next
// key change, even one that does not belong to any chord, such as KeyA. Later, rebinding ptt to
// KeyA while KeyA and F9 are both held keeps the latch. Releasing F9 then gives nothing, and only
// releasing KeyA ends ptt.
TEST(KeyTracker, RebindingWhileHeldTakesEffectWithTheNextChange) {
    KeyTracker tracker(DEFAULT_PTT, DEFAULT_TOGGLE, DEFAULT_COMMAND);
    EXPECT_EQ(tracker.key_down(Key::AltGr), (Events{E::PttPressed}));

    tracker.set_bindings("F9", DEFAULT_TOGGLE, DEFAULT_COMMAND);
    EXPECT_EQ(tracker.ptt_chord()->names(), (Names{"F9"}));
    // Nothing at the re-bind itself; the next key change releases the old latch.
    EXPECT_EQ(tracker.key_down(Key::KeyA), (Events{E::PttReleased}));
    EXPECT_EQ(tracker.key_down(Key::F9), (Events{E::PttPressed}));

    // A new chord already held at the next change keeps the latch: no release.
    tracker.set_bindings("KeyA", DEFAULT_TOGGLE, DEFAULT_COMMAND);
    EXPECT_EQ(tracker.key_up(Key::F9), (Events{}));
    EXPECT_EQ(tracker.key_up(Key::KeyA), (Events{E::PttReleased}));
}

// Command is held through ShiftRight and then AltGr. After the command binding is removed, the
// next change (ShiftRight up) releases command and presses ptt, because AltGr is still down. This
// follows the same order as a normal handover.
TEST(KeyTracker, RebindingToNothingReleasesWithTheNextChange) {
    KeyTracker tracker(DEFAULT_PTT, DEFAULT_TOGGLE, DEFAULT_COMMAND);
    tracker.key_down(Key::ShiftRight);
    EXPECT_EQ(tracker.key_down(Key::AltGr), (Events{E::CommandPressed}));
    tracker.set_bindings(DEFAULT_PTT, DEFAULT_TOGGLE, "");
    EXPECT_FALSE(tracker.command_chord());
    EXPECT_EQ(tracker.key_up(Key::ShiftRight), (Events{E::CommandReleased, E::PttPressed}));
}

// Only modifier keys count: CapsLock, letters and Space do not. Each member of MODIFIER_KEYS
// counts on its own, and Function counts even when every binding is disabled.
TEST(KeyTracker, AnyModifierDown) {
    KeyTracker tracker(DEFAULT_PTT, DEFAULT_TOGGLE, DEFAULT_COMMAND);
    EXPECT_FALSE(tracker.any_modifier_down());
    tracker.key_down(Key::CapsLock);
    tracker.key_down(Key::KeyA);
    tracker.key_down(Key::Space);
    EXPECT_FALSE(tracker.any_modifier_down());
    for (Key modifier : MODIFIER_KEYS) {
        tracker.key_down(modifier);
        EXPECT_TRUE(tracker.any_modifier_down());
        tracker.key_up(modifier);
        EXPECT_FALSE(tracker.any_modifier_down());
    }
    KeyTracker fn_only("", "", "");
    fn_only.key_down(Key::Function);
    EXPECT_TRUE(fn_only.any_modifier_down());
}

// TRACKER takes a value once. A second set returns false and keeps the first. A use_count of 2
// shows that TRACKER holds the same Guarded object as the test. lock() returns a result that must
// pass ok() before it is dereferenced.
TEST(Tracker, IsSetOnceAndShared) {
    auto shared = std::make_shared<corvane::util::Guarded<KeyTracker>>(KeyTracker(DEFAULT_PTT, "", ""));
    const bool first = TRACKER.set(shared);
    ASSERT_TRUE(first);
    EXPECT_FALSE(TRACKER.set(std::make_shared<corvane::util::Guarded<KeyTracker>>(KeyTracker("", "", ""))));
    ASSERT_NE(TRACKER.get(), nullptr);
    auto guard = (*TRACKER.get())->lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ((*guard)->key_down(Key::AltGr), (Events{E::PttPressed}));
    EXPECT_EQ(shared.use_count(), 2);
}
