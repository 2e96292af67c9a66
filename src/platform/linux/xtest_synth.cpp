#include "platform/linux/xtest_synth.h"

#include "util/text.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvane::platform::linux_x11 {
namespace {

// How long a remapped key code keeps its character after it was typed. X gives no word of when
// a client has read a key event, and a client translates the event's code with the mapping it
// holds at that moment: a client starved of processor time by a busy machine reads it late (30 ms
// lost characters at a load of 35 on 8 processors). Paid once per batch of characters outside
// the layout, and only by typing, the fallback when pasting fails.
constexpr std::chrono::milliseconds REMAP_SETTLE{150};

KeySymValue named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::Command:
            return XK_Control_L;
        case NamedKey::Shift:
            return XK_Shift_L;
        case NamedKey::Return:
            return XK_Return;
    }
    return NoSymbol;
}

}  // namespace

std::optional<KeySymValue> keysym_for(char32_t c) {
    if (c == U'\t') return XK_Tab;
    if (c == U'\r') return XK_Return;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return std::nullopt;
    if (c <= 0xFF) return static_cast<KeySymValue>(c);
    return static_cast<KeySymValue>(0x01000000 | c);
}

util::Result<std::unique_ptr<KeySynth>> XTestSynth::create(const std::optional<std::string>& display_name) {
    std::unique_ptr<DisplayConnection> connection = TRY(DisplayConnection::open(display_name));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->get(), &event, &error, &major, &minor)) {
        return util::Error("the X server has no XTEST extension");
    }
    return std::unique_ptr<KeySynth>(new XTestSynth(std::move(connection)));
}

XTestSynth::XTestSynth(std::unique_ptr<DisplayConnection> connection)
    : connection_(std::move(connection)), display_(connection_->get()) {
    load_mapping();
}

void XTestSynth::load_mapping() {
    XDisplayKeycodes(display_, &min_code_, &max_code_);
    const int count = max_code_ - min_code_ + 1;
    KeySymValue* syms = XGetKeyboardMapping(display_, static_cast<KeyCodeValue>(min_code_), count, &per_code_);
    mapping_.assign(syms, syms + static_cast<std::size_t>(count) * static_cast<std::size_t>(per_code_));
    XFree(syms);
    spares_.clear();
    for (int code = max_code_; code >= min_code_; --code) {
        const auto first = mapping_.begin() + (code - min_code_) * per_code_;
        if (std::all_of(first, first + per_code_, [](KeySymValue s) { return s == NoSymbol; })) {
            spares_.push_back(static_cast<KeyCodeValue>(code));
        }
    }
}

std::optional<XTestSynth::Stroke> XTestSynth::find(KeySymValue keysym) const {
    // Only the first two levels of the first group: no key here needs AltGr.
    const int levels = std::min(per_code_, 2);
    for (int level = 0; level < levels; ++level) {
        for (int code = min_code_; code <= max_code_; ++code) {
            if (mapping_[static_cast<std::size_t>((code - min_code_) * per_code_ + level)] == keysym) {
                return Stroke{static_cast<KeyCodeValue>(code), level == 1};
            }
        }
    }
    return std::nullopt;
}

util::Result<void> XTestSynth::sync() {
    XSync(display_, False);
    if (connection_->lost()) return util::Error("lost the connection to the X server");
    if (int code = connection_->take_error(); code != 0) {
        return util::Error("the X server refused a key event (error " + std::to_string(code) + ")");
    }
    return util::ok();
}

util::Result<void> XTestSynth::key(KeyCodeValue code, bool down) {
    if (code == 0) return util::Error("no key code for this key");
    if (!XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime)) {
        return util::Error("XTEST could not post a key event");
    }
    return util::ok();
}

util::Result<void> XTestSynth::named(NamedKey which, bool down) {
    auto stroke = find(named_keysym(which));
    if (!stroke) return util::Error("the keyboard layout has no key for this key");
    if (auto posted = key(stroke->code, down); !posted) return posted;
    return sync();
}

util::Result<void> XTestSynth::press(NamedKey which) { return named(which, true); }
util::Result<void> XTestSynth::release(NamedKey which) { return named(which, false); }

util::Result<void> XTestSynth::click(NamedKey which) {
    if (auto down = named(which, true); !down) return down;
    return named(which, false);
}

util::Result<void> XTestSynth::click_character(char32_t character) {
    auto keysym = keysym_for(character);
    std::optional<Stroke> stroke = keysym ? find(*keysym) : std::nullopt;
    if (!stroke || stroke->shift) return util::Error("the keyboard layout has no plain key for this character");
    if (auto down = key(stroke->code, true); !down) return down;
    if (auto up = key(stroke->code, false); !up) return up;
    return sync();
}

void XTestSynth::map_spare(KeyCodeValue code, KeySymValue keysym) {
    std::vector<KeySymValue> syms(static_cast<std::size_t>(per_code_), keysym);
    XChangeKeyboardMapping(display_, code, per_code_, syms.data(), 1);
}

util::Result<void> XTestSynth::type_text(std::string_view utf8) {
    std::vector<KeySymValue> keysyms;
    util::for_each_char(utf8, [&](char32_t c) {
        if (auto keysym = keysym_for(c)) keysyms.push_back(*keysym);
    });
    // Characters outside the layout take the spare codes; when a text needs more of them than
    // there are, it is typed in batches that each fit.
    std::vector<KeySymValue> batch;
    std::vector<KeySymValue> batch_missing;
    for (KeySymValue keysym : keysyms) {
        const bool missing = !find(keysym);
        const bool new_missing =
            missing && std::find(batch_missing.begin(), batch_missing.end(), keysym) == batch_missing.end();
        if (new_missing && batch_missing.size() == spares_.size()) {
            if (spares_.empty()) return util::Error("no spare key code to type a character outside the layout");
            if (auto typed = type_batch(batch); !typed) return typed;
            batch.clear();
            batch_missing.clear();
        }
        if (new_missing) batch_missing.push_back(keysym);
        batch.push_back(keysym);
    }
    return type_batch(batch);
}

util::Result<void> XTestSynth::type_batch(const std::vector<KeySymValue>& keysyms) {
    if (keysyms.empty()) return util::ok();
    // Map the missing characters onto spare codes for this batch.
    std::vector<std::pair<KeySymValue, KeyCodeValue>> remapped;
    for (KeySymValue keysym : keysyms) {
        if (find(keysym)) continue;
        if (std::any_of(remapped.begin(), remapped.end(), [&](const auto& r) { return r.first == keysym; })) continue;
        const KeyCodeValue code = spares_[remapped.size()];
        remapped.emplace_back(keysym, code);
        map_spare(code, keysym);
    }
    if (auto synced = sync(); !synced) return synced;

    auto stroke_for = [&](KeySymValue keysym) -> Stroke {
        if (auto stroke = find(keysym)) return *stroke;
        for (const auto& [sym, code] : remapped) {
            if (sym == keysym) return Stroke{code, false};
        }
        return Stroke{};
    };
    const std::optional<Stroke> shift = find(XK_Shift_L);
    util::Result<void> result = util::ok();
    for (KeySymValue keysym : keysyms) {
        const Stroke stroke = stroke_for(keysym);
        if (stroke.shift && shift) result = key(shift->code, true);
        if (result) result = key(stroke.code, true);
        if (result) result = key(stroke.code, false);
        if (stroke.shift && shift) {
            util::Result<void> shift_up = key(shift->code, false);
            if (result) result = shift_up;
        }
        if (!result) break;
    }
    util::Result<void> synced = sync();
    if (!remapped.empty()) {
        std::this_thread::sleep_for(REMAP_SETTLE);
        for (const auto& [sym, code] : remapped) map_spare(code, NoSymbol);
        util::Result<void> restored = sync();
        if (synced) synced = restored;
    }
    if (!result) return result;
    return synced;
}

}  // namespace corvane::platform::linux_x11
