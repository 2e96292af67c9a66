/*
 * Maps key names to keys, parses "+"-separated bindings into chords, and turns key presses into
 * dictation events. key_from_name scans KEY_NAMES, and Chord::parse calls it once for each part of
 * a binding. KeyTracker keeps the held KeySet plus one flag per chord. Every key_down or key_up
 * that changes the held set runs recompute, which tests each chord against the held keys and
 * reports only the transitions. The tracker holds no lock of its own; the process-wide copy sits
 * behind util::Guarded in TRACKER.
 */
#include "hotkey.h"

#include "util/text.h"

#include <algorithm>

namespace corvane::hotkey {

// Four aliases (AltLeft, AltRight, CmdLeft, CmdRight) give 66 names for the 62 keys, so two
// spellings of one key set the same bit.
const std::array<KeyName, 66> KEY_NAMES = {{
    {"Alt", Key::Alt},
    {"AltLeft", Key::Alt},
    {"AltGr", Key::AltGr},
    {"AltRight", Key::AltGr},
    {"CapsLock", Key::CapsLock},
    {"ControlLeft", Key::ControlLeft},
    {"ControlRight", Key::ControlRight},
    {"Escape", Key::Escape},
    {"F1", Key::F1},
    {"F2", Key::F2},
    {"F3", Key::F3},
    {"F4", Key::F4},
    {"F5", Key::F5},
    {"F6", Key::F6},
    {"F7", Key::F7},
    {"F8", Key::F8},
    {"F9", Key::F9},
    {"F10", Key::F10},
    {"F11", Key::F11},
    {"F12", Key::F12},
    {"MetaLeft", Key::MetaLeft},
    {"CmdLeft", Key::MetaLeft},
    {"MetaRight", Key::MetaRight},
    {"CmdRight", Key::MetaRight},
    {"ShiftLeft", Key::ShiftLeft},
    {"ShiftRight", Key::ShiftRight},
    {"Space", Key::Space},
    {"Tab", Key::Tab},
    {"Backquote", Key::Backquote},
    {"Num0", Key::Num0},
    {"Num1", Key::Num1},
    {"Num2", Key::Num2},
    {"Num3", Key::Num3},
    {"Num4", Key::Num4},
    {"Num5", Key::Num5},
    {"Num6", Key::Num6},
    {"Num7", Key::Num7},
    {"Num8", Key::Num8},
    {"Num9", Key::Num9},
    {"KeyA", Key::KeyA},
    {"KeyB", Key::KeyB},
    {"KeyC", Key::KeyC},
    {"KeyD", Key::KeyD},
    {"KeyE", Key::KeyE},
    {"KeyF", Key::KeyF},
    {"KeyG", Key::KeyG},
    {"KeyH", Key::KeyH},
    {"KeyI", Key::KeyI},
    {"KeyJ", Key::KeyJ},
    {"KeyK", Key::KeyK},
    {"KeyL", Key::KeyL},
    {"KeyM", Key::KeyM},
    {"KeyN", Key::KeyN},
    {"KeyO", Key::KeyO},
    {"KeyP", Key::KeyP},
    {"KeyQ", Key::KeyQ},
    {"KeyR", Key::KeyR},
    {"KeyS", Key::KeyS},
    {"KeyT", Key::KeyT},
    {"KeyU", Key::KeyU},
    {"KeyV", Key::KeyV},
    {"KeyW", Key::KeyW},
    {"KeyX", Key::KeyX},
    {"KeyY", Key::KeyY},
    {"KeyZ", Key::KeyZ},
    {"Function", Key::Function},
}};

// The comparison is exact, so "keya" or " KeyA" match nothing; callers trim first, as Chord::parse
// does.
std::optional<Key> key_from_name(std::string_view name) {
    for (const auto& entry : KEY_NAMES) {
        if (entry.name == name) {
            return entry.key;
        }
    }
    return std::nullopt;
}

bool KeySet::insert(Key key) {
    if (contains(key)) {
        return false;
    }
    bits_.set(index(key));
    return true;
}

bool KeySet::erase(Key key) {
    if (!contains(key)) {
        return false;
    }
    bits_.reset(index(key));
    return true;
}

std::optional<Chord> Chord::parse(std::string_view binding) {
    std::vector<std::string> names;
    KeySet keys;
    std::size_t start = 0;
    // The `<=` lets the last part, after the final "+", be processed; find returns npos there, and
    // min clamps it to the end. For example, "ShiftLeft + KeyA" yields the parts "ShiftLeft" and
    // "KeyA", "" yields one empty part and so nullopt, and "KeyA++KeyB" skips the empty middle
    // part.
    while (start <= binding.size()) {
        const std::size_t plus = std::min(binding.find('+', start), binding.size());
        const std::string_view part = util::trim(binding.substr(start, plus - start));
        start = plus + 1;
        if (part.empty()) {
            continue;
        }
        const auto key = key_from_name(part);
        if (!key) {
            return std::nullopt;
        }
        names.emplace_back(part);
        // A repeated name stays in names but sets its bit only once, so "KeyA+KeyA" needs only
        // KeyA held.
        keys.insert(*key);
    }
    if (names.empty()) {
        return std::nullopt;
    }
    return Chord(std::move(names), keys);
}

std::string_view to_string(HotkeyEvent event) {
    switch (event) {
        case HotkeyEvent::PttPressed:
            return "PttPressed";
        case HotkeyEvent::PttReleased:
            return "PttReleased";
        case HotkeyEvent::TogglePressed:
            return "TogglePressed";
        case HotkeyEvent::CommandPressed:
            return "CommandPressed";
        case HotkeyEvent::CommandReleased:
            return "CommandReleased";
    }
    return "unknown";
}

KeyTracker::KeyTracker(std::string_view ptt, std::string_view toggle, std::string_view command) {
    set_bindings(ptt, toggle, command);
}

void KeyTracker::set_bindings(std::string_view ptt, std::string_view toggle, std::string_view command) {
    ptt_chord_ = Chord::parse(ptt);
    toggle_chord_ = Chord::parse(toggle);
    command_chord_ = Chord::parse(command);
}

KeyTracker::Events KeyTracker::key_down(Key key) {
    if (!pressed_.insert(key)) {
        return {};
    }
    return recompute();
}

KeyTracker::Events KeyTracker::key_up(Key key) {
    if (!pressed_.erase(key)) {
        return {};
    }
    return recompute();
}

KeyTracker::Events KeyTracker::recompute() {
    const auto held = [this](const std::optional<Chord>& chord) {
        return chord.has_value() && chord->is_satisfied_by(pressed_);
    };
    const bool command = held(command_chord_);
    // Push-to-talk gives way while the command chord is held, also when it is part of it.
    const bool ptt = held(ptt_chord_) && !command;
    const bool toggle = held(toggle_chord_);

    Events events;
    // Only changes are reported. With ptt "ControlLeft" and command "ControlLeft+ShiftLeft",
    // pressing ControlLeft gives PttPressed. Adding ShiftLeft then gives CommandPressed followed
    // by PttReleased. Releasing ShiftLeft gives CommandReleased followed by PttPressed again.
    if (command != command_active_) {
        command_active_ = command;
        events.push_back(command ? HotkeyEvent::CommandPressed : HotkeyEvent::CommandReleased);
    }
    if (ptt != ptt_active_) {
        ptt_active_ = ptt;
        events.push_back(ptt ? HotkeyEvent::PttPressed : HotkeyEvent::PttReleased);
    }
    // Toggle fires once per hold. The latch stays set while the chord is held and clears once any
    // of its keys goes up, so a second toggle needs a release first.
    if (toggle && !toggle_latched_) {
        events.push_back(HotkeyEvent::TogglePressed);
    }
    toggle_latched_ = toggle;
    return events;
}

bool KeyTracker::any_modifier_down() const {
    // An empty set skips the scan of the nine modifier keys.
    if (pressed_.empty()) {
        return false;
    }
    return std::any_of(MODIFIER_KEYS.begin(), MODIFIER_KEYS.end(), [this](Key k) { return pressed_.contains(k); });
}

// Deliberately leaked: the hotkey thread may still hold the tracker while the process ends.
util::OnceCell<SharedTracker>& TRACKER = *new util::OnceCell<SharedTracker>();

}  // namespace corvane::hotkey
