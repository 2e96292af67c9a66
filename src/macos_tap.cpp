/*
 * Turns keyboard event-tap events into key presses and releases. Key down and key up events look
 * up their virtual key code in a fixed table. Flags-changed events compare the new modifier flags
 * with the flags that TapDecoder kept from the previous flags-changed event. They report one
 * change for each flipped bit, taken from the device-dependent table when any of its bits changed,
 * otherwise from the generic table.
 */
#include "macos_tap.h"

namespace corvane::macos_tap {

using hotkey::Key;

// The row order here is the order in which decode reports simultaneous changes.
const std::array<FlagKey, 8> DEVICE_FLAG_KEYS{{
    {0x1, Key::ControlLeft},
    {0x2, Key::ShiftLeft},
    {0x4, Key::ShiftRight},
    {0x8, Key::MetaLeft},
    {0x10, Key::MetaRight},
    {0x20, Key::Alt},
    {0x40, Key::AltGr},
    {0x2000, Key::ControlRight},
}};

const std::array<FlagKey, 6> GENERIC_FLAG_KEYS{{
    {0x20000, Key::ShiftLeft},
    {0x40000, Key::ControlLeft},
    {0x80000, Key::Alt},
    {0x100000, Key::MetaLeft},
    {0x800000, Key::Function},
    {0x10000, Key::CapsLock},
}};

std::optional<Key> key_for_keycode(std::uint16_t code) {
    struct Entry {
        std::uint16_t code;
        Key key;
    };
    // Codes missing from the table, such as 10 or 24, give no key.
    static constexpr Entry table[] = {
        {0, Key::KeyA},          {1, Key::KeyS},         {2, Key::KeyD},        {3, Key::KeyF},
        {4, Key::KeyH},          {5, Key::KeyG},         {6, Key::KeyZ},        {7, Key::KeyX},
        {8, Key::KeyC},          {9, Key::KeyV},         {11, Key::KeyB},       {12, Key::KeyQ},
        {13, Key::KeyW},         {14, Key::KeyE},        {15, Key::KeyR},       {16, Key::KeyY},
        {17, Key::KeyT},         {18, Key::Num1},        {19, Key::Num2},       {20, Key::Num3},
        {21, Key::Num4},         {22, Key::Num6},        {23, Key::Num5},       {25, Key::Num9},
        {26, Key::Num7},         {28, Key::Num8},        {29, Key::Num0},       {31, Key::KeyO},
        {32, Key::KeyU},         {34, Key::KeyI},        {35, Key::KeyP},       {37, Key::KeyL},
        {38, Key::KeyJ},         {40, Key::KeyK},        {45, Key::KeyN},       {46, Key::KeyM},
        {48, Key::Tab},          {49, Key::Space},       {50, Key::Backquote},  {53, Key::Escape},
        {54, Key::MetaRight},    {55, Key::MetaLeft},    {56, Key::ShiftLeft},  {57, Key::CapsLock},
        {58, Key::Alt},          {59, Key::ControlLeft}, {60, Key::ShiftRight}, {61, Key::AltGr},
        {62, Key::ControlRight}, {63, Key::Function},    {96, Key::F5},         {97, Key::F6},
        {98, Key::F7},           {99, Key::F3},          {100, Key::F8},        {101, Key::F9},
        {103, Key::F11},         {109, Key::F10},        {111, Key::F12},       {118, Key::F4},
        {120, Key::F2},          {122, Key::F1},
    };
    for (const Entry& entry : table) {
        if (entry.code == code) return entry.key;
    }
    return std::nullopt;
}

std::vector<KeyChange> TapDecoder::decode(std::uint32_t event_type, std::uint16_t keycode, std::uint64_t flags) {
    std::vector<KeyChange> changes;
    if (event_type == EVENT_KEY_DOWN || event_type == EVENT_KEY_UP) {
        // Key events ignore `flags` and leave previous_flags_ untouched.
        if (auto key = key_for_keycode(keycode)) changes.push_back({*key, event_type == EVENT_KEY_DOWN});
        return changes;
    }
    if (event_type != EVENT_FLAGS_CHANGED) return changes;
    // Example: previous 0x0, new 0x2 gives changed 0x2, so ShiftLeft goes down; a later 0x0 flips
    // the same bit and ShiftLeft goes up.
    const std::uint64_t changed = previous_flags_ ^ flags;
    previous_flags_ = flags;
    auto apply = [&](const auto& table) {
        for (const FlagKey& row : table) {
            // Each changed bit gives one change, down when the bit is set in the new flags.
            if ((row.mask & changed) != 0) changes.push_back({row.key, (row.mask & flags) != 0});
        }
    };
    // When a device bit changes, generic bits that changed in the same event are not reported.
    if ((changed & DEVICE_FLAGS_SELECTOR) != 0) {
        apply(DEVICE_FLAG_KEYS);
    } else {
        apply(GENERIC_FLAG_KEYS);
    }
    return changes;
}

}  // namespace corvane::macos_tap
