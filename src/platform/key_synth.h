#pragma once

#include "util/result.h"

#include <functional>
#include <memory>
#include <string_view>

// Synthesised key events, posted as if typed on the keyboard into whatever has the focus.
// A synthesiser is created for one key action and dropped after it. Not thread-safe: one
// synthesiser is used by one thread (the main thread).
namespace corvane::platform {

// The keys a key action names besides characters. `Command` is the shortcut modifier of the
// platform (Control on Linux).
enum class NamedKey { Command, Shift, Return };

class KeySynth {
public:
    virtual ~KeySynth() = default;

    // Each returns success once the event has reached the display server, or an error text.
    virtual util::Result<void> press(NamedKey key) = 0;
    virtual util::Result<void> release(NamedKey key) = 0;
    virtual util::Result<void> click(NamedKey key) = 0;
    // Clicks the key that types this (lower-case) character, without any modifier of its own.
    virtual util::Result<void> click_character(char32_t character) = 0;
    // Types UTF-8 text, one Unicode scalar value after another, also characters that no key
    // of the current keyboard layout produces.
    virtual util::Result<void> type_text(std::string_view utf8) = 0;
};

// Creates a synthesiser; fails when synthesis is not possible (on Linux: no display, or the
// display has no XTEST extension).
using KeySynthFactory = std::function<util::Result<std::unique_ptr<KeySynth>>()>;

}  // namespace corvane::platform
