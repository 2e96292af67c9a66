#pragma once

#include "platform/clipboard.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// An in-memory clipboard. `copy_from_app` stands for another program taking the clipboard
// over; writes through the interface are the application's own. Any operation can be made to
// fail; every write is recorded.
class FakeClipboard final : public platform::Clipboard {
public:
    struct Contents {
        std::optional<std::string> text;
        std::optional<std::string> html;
        std::optional<platform::ClipboardImage> image;
        bool operator==(const Contents&) const = default;
    };

    std::optional<std::string> read_text() override;
    std::optional<std::string> read_html() override;
    std::optional<platform::ClipboardImage> read_image() override;
    util::Result<void> write_text(const std::string& text) override;
    util::Result<void> write_html(const std::string& html, const std::optional<std::string>& alternative) override;
    util::Result<void> write_image(const platform::ClipboardImage& image) override;
    util::Result<void> clear() override;
    std::uint64_t foreign_changes() override;

    // Another program copies: new contents and a new owner.
    void copy_from_app(Contents contents);
    // Sets the contents without a change of owner (what a clipboard manager's refill looks like
    // to the owner counter is decided by the test through `copy_from_app`).
    void set(Contents contents);
    Contents contents() const;
    // Every write in order: "text:<t>", "html:<h>|<alt>", "image:<w>x<h>", "clear".
    std::vector<std::string> writes() const;
    // Writes fail with this error while set.
    void fail_writes(std::optional<std::string> error);

private:
    mutable std::mutex mutex_;
    Contents contents_;
    std::uint64_t foreign_changes_ = 0;
    std::vector<std::string> writes_;
    std::optional<std::string> write_error_;
};

}  // namespace corvane::testing
