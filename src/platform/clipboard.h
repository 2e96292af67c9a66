#pragma once

#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The system clipboard (on Linux the CLIPBOARD selection). Reads that fail or find nothing of
// the asked kind give none; writes replace the whole contents. Thread-safe.
namespace corvane::platform {

// An image as the clipboard carries it: its size and its encoded bytes (PNG on Linux), kept
// byte for byte so that writing it back gives the same image.
struct ClipboardImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string bytes;
    bool operator==(const ClipboardImage&) const = default;
};

// One form of the clipboard's contents as its owner offers it: the name a reader asks for,
// the type the owner labels the data with (often the same name), the size of the data's units
// in bits (8, 16 or 32) and the data itself, units packed in native byte order.
struct ClipboardItem {
    std::string target;
    std::string type;
    int unit_bits = 8;
    std::string bytes;
    bool operator==(const ClipboardItem&) const = default;
};

class Clipboard {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // How long a read without a deadline of its own may take.
    static constexpr std::chrono::milliseconds READ_LIMIT{3000};

    virtual ~Clipboard() = default;

    // Each read gives up at `deadline` (the real steady clock): an owner that has not answered
    // by then counts as having nothing of that kind.
    virtual std::optional<std::string> read_text(Deadline deadline) = 0;
    virtual std::optional<std::string> read_html(Deadline deadline) = 0;
    virtual std::optional<ClipboardImage> read_image(Deadline deadline) = 0;
    // Every form the owner offers, byte for byte, except those that describe the clipboard
    // rather than hold its contents. Forms that cannot be read by `deadline`, or are too large,
    // are left out. None when the clipboard cannot list its forms (no owner, or one that does
    // not say in time).
    virtual std::optional<std::vector<ClipboardItem>> read_all(Deadline deadline) = 0;
    // True when another program owns the clipboard (whether or not it answers).
    virtual bool has_foreign_owner() = 0;

    std::optional<std::string> read_text() { return read_text(default_deadline()); }
    std::optional<std::string> read_html() { return read_html(default_deadline()); }
    std::optional<ClipboardImage> read_image() { return read_image(default_deadline()); }
    std::optional<std::vector<ClipboardItem>> read_all() { return read_all(default_deadline()); }

    virtual util::Result<void> write_text(const std::string& text) = 0;
    // Plain text that clipboard histories are asked not to keep (marked as a secret).
    virtual util::Result<void> write_private_text(const std::string& text) = 0;
    // HTML, offered together with its plain-text alternative when there is one.
    virtual util::Result<void> write_html(const std::string& html, const std::optional<std::string>& alternative) = 0;
    virtual util::Result<void> write_image(const ClipboardImage& image) = 0;
    // Offers exactly these forms (as `read_all` gave them).
    virtual util::Result<void> write_all(const std::vector<ClipboardItem>& items) = 0;
    // Leaves the clipboard empty.
    virtual util::Result<void> clear() = 0;

    // How many times another program has taken the clipboard over since this object was
    // created (a copy in some application). Changes made through this object do not count.
    virtual std::uint64_t foreign_changes() = 0;
    // How many times another program has been handed the contents this object put on the
    // clipboard (a paste; not the list of forms, nor the history hint).
    virtual std::uint64_t served_reads() = 0;

private:
    static Deadline default_deadline() { return std::chrono::steady_clock::now() + READ_LIMIT; }
};

// Opens the clipboard; fails when it is not available (no display).
using ClipboardOpener = std::function<util::Result<std::shared_ptr<Clipboard>>()>;

}  // namespace corvane::platform
