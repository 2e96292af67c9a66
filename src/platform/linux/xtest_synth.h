#pragma once

#include "platform/key_synth.h"
#include "platform/linux/x11_display.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Key synthesis on X11 through the XTEST extension. "Command" is Control. Characters that no
// key of the current layout types are typed through spare key codes (codes without any
// keysym) temporarily mapped to them and unmapped again after each `type_text`.
namespace corvane::platform::linux_x11 {

// Xlib's KeySym and KeyCode, without Xlib's macros.
using KeySymValue = unsigned long;
using KeyCodeValue = unsigned char;

class XTestSynth final : public KeySynth {
public:
    // Fails with "cannot open X display {}" or "the X server has no XTEST extension".
    static util::Result<std::unique_ptr<KeySynth>> create(
        const std::optional<std::string>& display_name = std::nullopt);

    util::Result<void> press(NamedKey key) override;
    util::Result<void> release(NamedKey key) override;
    util::Result<void> click(NamedKey key) override;
    util::Result<void> click_character(char32_t character) override;
    util::Result<void> type_text(std::string_view utf8) override;

private:
    struct Stroke {
        KeyCodeValue code = 0;
        bool shift = false;
    };

    explicit XTestSynth(std::unique_ptr<DisplayConnection> connection);
    void load_mapping();
    std::optional<Stroke> find(KeySymValue keysym) const;
    util::Result<void> key(KeyCodeValue code, bool down);
    util::Result<void> named(NamedKey key, bool down);
    util::Result<void> sync();
    util::Result<void> type_batch(const std::vector<KeySymValue>& keysyms);
    void map_spare(KeyCodeValue code, KeySymValue keysym);

    std::unique_ptr<DisplayConnection> connection_;
    Display* display_;
    int min_code_ = 0;
    int max_code_ = 0;
    int per_code_ = 0;
    std::vector<KeySymValue> mapping_;  // (max - min + 1) * per_code_
    std::vector<KeyCodeValue> spares_;
};

// The keysym that types a character: Latin-1 directly, Tab and Return for their control
// characters, the Unicode keysym for the rest; none for other control characters.
std::optional<KeySymValue> keysym_for(char32_t character);

}  // namespace corvane::platform::linux_x11
