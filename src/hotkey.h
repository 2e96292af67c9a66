#pragma once

#include "util/guarded.h"
#include "util/once_cell.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Hotkey chords: the key names a chord setting may use, the parsed chords, and the tracker that
// turns the set of held keys into the events that start and stop dictation.
namespace corvane::hotkey {

// One physical key. The tracker knows exactly these 62.
enum class Key : std::uint8_t {
    Alt,    // left Option
    AltGr,  // right Option
    CapsLock,
    ControlLeft,
    ControlRight,
    Escape,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    MetaLeft,   // left Command
    MetaRight,  // right Command
    ShiftLeft,
    ShiftRight,
    Space,
    Tab,
    Backquote,
    Num0,
    Num1,
    Num2,
    Num3,
    Num4,
    Num5,
    Num6,
    Num7,
    Num8,
    Num9,
    KeyA,
    KeyB,
    KeyC,
    KeyD,
    KeyE,
    KeyF,
    KeyG,
    KeyH,
    KeyI,
    KeyJ,
    KeyK,
    KeyL,
    KeyM,
    KeyN,
    KeyO,
    KeyP,
    KeyQ,
    KeyR,
    KeyS,
    KeyT,
    KeyU,
    KeyV,
    KeyW,
    KeyX,
    KeyY,
    KeyZ,
    Function,  // fn
};
inline constexpr std::size_t KEY_COUNT = static_cast<std::size_t>(Key::Function) + 1;
static_assert(KEY_COUNT == 62);

struct KeyName {
    std::string_view name;
    Key key;
};

// Every name a chord setting may use, with its key. Matching is exact and case-sensitive.
extern const std::array<KeyName, 66> KEY_NAMES;

// The keys that count as modifiers (Caps Lock does not).
inline constexpr std::array<Key, 9> MODIFIER_KEYS = {Key::Alt,          Key::AltGr,     Key::ControlLeft,
                                                     Key::ControlRight, Key::ShiftLeft, Key::ShiftRight,
                                                     Key::MetaLeft,     Key::MetaRight, Key::Function};

// The key of an exact name of KEY_NAMES; nullopt for any other text.
std::optional<Key> key_from_name(std::string_view name);

// A set of keys.
class KeySet {
public:
    // True when the key was not in the set yet.
    bool insert(Key key);
    // True when the key was in the set.
    bool erase(Key key);
    bool contains(Key key) const { return bits_.test(index(key)); }
    bool contains_all(const KeySet& other) const { return (bits_ & other.bits_) == other.bits_; }
    bool empty() const { return bits_.none(); }

private:
    static std::size_t index(Key key) { return static_cast<std::size_t>(key); }
    std::bitset<KEY_COUNT> bits_;
};

// One parsed binding: its key names as written (trimmed), in order, duplicates included.
// Never empty; every name is one of KEY_NAMES.
class Chord {
public:
    // Splits at "+", trims each part and drops empty ones; nullopt when nothing is left or any
    // part is not a key name (the whole binding is then disabled).
    static std::optional<Chord> parse(std::string_view binding);

    // Whether every key of the chord is held; other held keys do not matter. Two names of one
    // key count as that one key.
    bool is_satisfied_by(const KeySet& pressed) const { return pressed.contains_all(keys_); }

    // Whether the key is one of the chord's keys.
    bool contains(Key key) const { return keys_.contains(key); }

    const std::vector<std::string>& names() const { return names_; }

private:
    Chord(std::vector<std::string> names, KeySet keys) : names_(std::move(names)), keys_(keys) {}

    std::vector<std::string> names_;
    KeySet keys_;
};

// What the hotkey thread sends to the pipeline thread; one byte on the wire.
enum class HotkeyEvent : std::uint8_t {
    PttPressed = 0,
    PttReleased = 1,
    TogglePressed = 2,
    CommandPressed = 3,
    CommandReleased = 4,
};
static_assert(sizeof(HotkeyEvent) == 1);

std::string_view to_string(HotkeyEvent event);

// The held keys and the three chords, with a latch per chord. Each key change that alters the
// held set yields the events of the chords that started or stopped being held.
class KeyTracker {
public:
    using Events = std::vector<HotkeyEvent>;

    // Parses the three bindings (push-to-talk, toggle, command); nothing held, no latch set.
    KeyTracker(std::string_view ptt, std::string_view toggle, std::string_view command);

    // Replaces the chords. Held keys and latches stay; the next key change tests the new chords.
    void set_bindings(std::string_view ptt, std::string_view toggle, std::string_view command);

    // A key went down. A key already held (keyboard auto-repeat) yields nothing.
    Events key_down(Key key);
    // A key went up. A key that was not held yields nothing.
    Events key_up(Key key);
    // Events for the current held set (command edge, then push-to-talk edge, then toggle press).
    Events recompute();

    bool any_modifier_down() const;

    const std::optional<Chord>& ptt_chord() const { return ptt_chord_; }
    const std::optional<Chord>& toggle_chord() const { return toggle_chord_; }
    const std::optional<Chord>& command_chord() const { return command_chord_; }

private:
    std::optional<Chord> ptt_chord_;
    std::optional<Chord> toggle_chord_;
    std::optional<Chord> command_chord_;
    KeySet pressed_;
    bool ptt_active_ = false;
    bool command_active_ = false;
    bool toggle_latched_ = false;
};

using SharedTracker = std::shared_ptr<util::Guarded<KeyTracker>>;

// The process-wide tracker, set once at start-up and never replaced or destroyed. Readers that
// find it unset skip their tracker step.
extern util::OnceCell<SharedTracker>& TRACKER;

}  // namespace corvane::hotkey
