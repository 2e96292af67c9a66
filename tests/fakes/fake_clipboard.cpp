/*
 * An in-memory clipboard shared by the application and a test under one mutex. Writes through the
 * platform interface are journaled before the failure switch is checked, then replace the contents
 * and reset ownership, listed items and the private mark; the test-side methods play other
 * programs that copy, list forms, hang or paste. Reads return nothing while a silent owner holds
 * it, and foreign_changes_ and served_reads_ count ownership changes and pastes.
 */
#include "fakes/fake_clipboard.h"

namespace corvane::testing {

std::optional<std::string> FakeClipboard::read_text(Deadline) {
    std::lock_guard lock(mutex_);
    // A hung owner answers no read, so every read method returns nullopt whatever the stored
    // contents are.
    if (silent_owner_) return std::nullopt;
    return contents_.text;
}

std::optional<std::string> FakeClipboard::read_html(Deadline) {
    std::lock_guard lock(mutex_);
    if (silent_owner_) return std::nullopt;
    return contents_.html;
}

std::optional<platform::ClipboardImage> FakeClipboard::read_image(Deadline) {
    std::lock_guard lock(mutex_);
    if (silent_owner_) return std::nullopt;
    return contents_.image;
}

std::optional<std::vector<platform::ClipboardItem>> FakeClipboard::read_all(Deadline) {
    std::lock_guard lock(mutex_);
    if (silent_owner_) return std::nullopt;
    return items_;
}

util::Result<void> FakeClipboard::write_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Recorded before the error check, so writes() lists failed attempts too; a failed write
    // leaves contents and ownership untouched.
    writes_.push_back("text:" + text);
    if (write_error_) return util::Error(*write_error_);
    // A successful write makes the application the owner: it clears the silent owner and foreign
    // flags and drops listed items.
    contents_ = Contents{text, std::nullopt, std::nullopt};
    silent_owner_ = false;
    foreign_ = false;
    items_.reset();
    marked_private_ = false;
    return util::ok();
}

util::Result<void> FakeClipboard::write_private_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    writes_.push_back("private-text:" + text);
    if (write_error_) return util::Error(*write_error_);
    contents_ = Contents{text, std::nullopt, std::nullopt};
    silent_owner_ = false;
    foreign_ = false;
    items_.reset();
    marked_private_ = true;
    return util::ok();
}

util::Result<void> FakeClipboard::write_all(const std::vector<platform::ClipboardItem>& items) {
    std::lock_guard lock(mutex_);
    std::string line = "items:";
    // A comma goes in only once a target follows "items:" (six characters), so targets "a" and "b"
    // journal as "items:a,b".
    for (const auto& item : items) line += (line.size() > 6 ? "," : "") + item.target;
    writes_.push_back(line);
    if (write_error_) return util::Error(*write_error_);
    contents_ = Contents{};
    silent_owner_ = false;
    foreign_ = false;
    items_ = items;
    marked_private_ = false;
    return util::ok();
}

util::Result<void> FakeClipboard::write_html(const std::string& html, const std::optional<std::string>& alternative) {
    std::lock_guard lock(mutex_);
    writes_.push_back("html:" + html + "|" + alternative.value_or(""));
    if (write_error_) return util::Error(*write_error_);
    // The alternative becomes the plain-text form, so read_text and paste_into_app return it, or
    // nothing when none was given.
    contents_ = Contents{alternative, html, std::nullopt};
    silent_owner_ = false;
    foreign_ = false;
    items_.reset();
    marked_private_ = false;
    return util::ok();
}

util::Result<void> FakeClipboard::write_image(const platform::ClipboardImage& image) {
    std::lock_guard lock(mutex_);
    writes_.push_back("image:" + std::to_string(image.width) + "x" + std::to_string(image.height));
    if (write_error_) return util::Error(*write_error_);
    contents_ = Contents{std::nullopt, std::nullopt, image};
    silent_owner_ = false;
    foreign_ = false;
    items_.reset();
    marked_private_ = false;
    return util::ok();
}

util::Result<void> FakeClipboard::clear() {
    std::lock_guard lock(mutex_);
    writes_.push_back("clear");
    if (write_error_) return util::Error(*write_error_);
    contents_ = Contents{};
    silent_owner_ = false;
    foreign_ = false;
    items_.reset();
    marked_private_ = false;
    return util::ok();
}

std::uint64_t FakeClipboard::foreign_changes() {
    std::lock_guard lock(mutex_);
    return foreign_changes_;
}

std::uint64_t FakeClipboard::served_reads() {
    // The hook is copied out under the lock and run without it, so it may call paste_into_app; the
    // count is read afterwards and includes those reads.
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = served_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    return served_reads_;
}

std::optional<std::string> FakeClipboard::paste_into_app() {
    std::lock_guard lock(mutex_);
    ++served_reads_;
    return contents_.text;
}

void FakeClipboard::on_served_query(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    served_hook_ = std::move(hook);
}

bool FakeClipboard::has_foreign_owner() {
    std::lock_guard lock(mutex_);
    // Foreign contents count only while something is on it: copy_from_app with empty Contents and
    // no items leaves no foreign owner.
    return silent_owner_ || (foreign_ && (contents_ != Contents{} || items_.has_value()));
}

void FakeClipboard::own_silently() {
    std::lock_guard lock(mutex_);
    silent_owner_ = true;
    // A silent takeover counts as an ownership change, unlike set().
    foreign_changes_++;
}

bool FakeClipboard::silent_owner() const {
    std::lock_guard lock(mutex_);
    return silent_owner_;
}

void FakeClipboard::copy_from_app(Contents contents) {
    std::lock_guard lock(mutex_);
    contents_ = std::move(contents);
    foreign_ = true;
    ++foreign_changes_;
}

void FakeClipboard::set(Contents contents) {
    std::lock_guard lock(mutex_);
    contents_ = std::move(contents);
    // Marks the contents foreign without bumping foreign_changes_.
    foreign_ = true;
}

void FakeClipboard::set_items(std::vector<platform::ClipboardItem> items) {
    std::lock_guard lock(mutex_);
    contents_ = Contents{};
    foreign_ = true;
    items_ = std::move(items);
    marked_private_ = false;
}

std::optional<std::vector<platform::ClipboardItem>> FakeClipboard::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

bool FakeClipboard::marked_private() const {
    std::lock_guard lock(mutex_);
    return marked_private_;
}

FakeClipboard::Contents FakeClipboard::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

std::vector<std::string> FakeClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void FakeClipboard::fail_writes(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    write_error_ = std::move(error);
}

}  // namespace corvane::testing
