#pragma once

#include "platform/clipboard.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// An in-memory clipboard. `copy_from_app` stands for another program taking the clipboard
// over; writes through the interface are the application's own; `paste_into_app` is another
// program reading it. Any write can be made to fail; every write is recorded.
class FakeClipboard final : public platform::Clipboard {
public:
    struct Contents {
        std::optional<std::string> text;
        std::optional<std::string> html;
        std::optional<platform::ClipboardImage> image;
        bool operator==(const Contents&) const = default;
    };

    using Clipboard::read_all;
    using Clipboard::read_html;
    using Clipboard::read_image;
    using Clipboard::read_text;
    std::optional<std::string> read_text(Deadline deadline) override;
    std::optional<std::string> read_html(Deadline deadline) override;
    std::optional<platform::ClipboardImage> read_image(Deadline deadline) override;
    std::optional<std::vector<platform::ClipboardItem>> read_all(Deadline deadline) override;
    // True while something copied by another program is on it, or a silent owner holds it.
    bool has_foreign_owner() override;
    util::Result<void> write_text(const std::string& text) override;
    util::Result<void> write_private_text(const std::string& text) override;
    util::Result<void> write_html(const std::string& html, const std::optional<std::string>& alternative) override;
    util::Result<void> write_image(const platform::ClipboardImage& image) override;
    util::Result<void> write_all(const std::vector<platform::ClipboardItem>& items) override;
    util::Result<void> clear() override;
    std::uint64_t foreign_changes() override;
    // Counts `paste_into_app` calls; runs the hook set by `on_served_query` first.
    std::uint64_t served_reads() override;

    // Another program copies: new contents and a new owner.
    void copy_from_app(Contents contents);
    // Sets the contents without a change of owner (what a clipboard manager's refill looks like
    // to the owner counter is decided by the test through `copy_from_app`).
    void set(Contents contents);
    Contents contents() const;
    // Another program copies forms that the clipboard can list (`read_all`); cleared by every
    // write but `write_all`.
    void set_items(std::vector<platform::ClipboardItem> items);
    std::optional<std::vector<platform::ClipboardItem>> items() const;
    // True while the text on the clipboard carries the hint that histories skip it.
    bool marked_private() const;
    // A hung program owns the clipboard: it answers no read; every write through the
    // interface takes it over.
    void own_silently();
    bool silent_owner() const;
    // Another program pastes: the text it gets.
    std::optional<std::string> paste_into_app();
    // Called (without the lock) each time the application asks how often it was read.
    void on_served_query(std::function<void()> hook);
    // Every write in order: "text:<t>", "private-text:<t>", "html:<h>|<alt>", "image:<w>x<h>",
    // "items:<target>,<target>...", "clear".
    std::vector<std::string> writes() const;
    // Writes fail with this error while set.
    void fail_writes(std::optional<std::string> error);

private:
    mutable std::mutex mutex_;
    Contents contents_;
    std::optional<std::vector<platform::ClipboardItem>> items_;
    bool marked_private_ = false;
    bool silent_owner_ = false;
    bool foreign_ = false;  // the contents came from another program
    std::uint64_t foreign_changes_ = 0;
    std::uint64_t served_reads_ = 0;
    std::function<void()> served_hook_;
    std::vector<std::string> writes_;
    std::optional<std::string> write_error_;
};

}  // namespace corvane::testing
