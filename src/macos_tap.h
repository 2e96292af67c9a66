#pragma once

#include "hotkey.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// How the macOS keyboard event tap's events become key changes: the virtual key codes of key
// down/up events and the modifier flags of flags-changed events. Pure decoding, so that it is
// built and tested on every platform; the tap itself exists only on macOS.
namespace corvane::macos_tap {

inline constexpr std::uint32_t EVENT_KEY_DOWN = 10;
inline constexpr std::uint32_t EVENT_KEY_UP = 11;
inline constexpr std::uint32_t EVENT_FLAGS_CHANGED = 12;

struct FlagKey {
    std::uint64_t mask;
    hotkey::Key key;
};

// The device-dependent (left/right) modifier flags, tested in this order.
extern const std::array<FlagKey, 8> DEVICE_FLAG_KEYS;
// The side-less flags, used only when no device-dependent bit changed.
extern const std::array<FlagKey, 6> GENERIC_FLAG_KEYS;
// The union of the device-dependent masks.
inline constexpr std::uint64_t DEVICE_FLAGS_SELECTOR = 0x207F;

// The key of a virtual key code, or none for a code the tracker does not know.
std::optional<hotkey::Key> key_for_keycode(std::uint16_t code);

struct KeyChange {
    hotkey::Key key;
    bool down;
    bool operator==(const KeyChange&) const = default;
};

// Decodes the tap's events in order; remembers the flags of the last flags-changed event
// (0 at the start, so modifiers already held show at the first change). Not thread-safe.
class TapDecoder {
public:
    std::vector<KeyChange> decode(std::uint32_t event_type, std::uint16_t keycode, std::uint64_t flags);

private:
    std::uint64_t previous_flags_ = 0;
};

}  // namespace corvane::macos_tap
