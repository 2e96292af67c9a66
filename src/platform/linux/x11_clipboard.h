#pragma once

#include "platform/clipboard.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The CLIPBOARD selection of an X display. The clipboard owns a hidden window on a display
// connection of its own, served by its own thread ("clipboard"): what this process puts on the
// clipboard is answered from there at any moment, also while the thread that wrote it sleeps.
// Plain text (UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT), text/html and image/png
// are offered and read; `read_all` and `write_all` carry every other form byte for byte. Large
// contents travel in increments (INCR) both ways; readers of one form share its bytes. Requests
// for several forms at once (MULTIPLE) are answered; requests dated before this process took
// the clipboard are refused. Owner changes are followed through XFixes.
namespace corvane::platform::linux_x11 {

// What became of the clipboard when this process handed it over before ending.
enum class HandOver {
    NotOwner,   // another program owns the clipboard: nothing to hand over
    NoManager,  // no clipboard manager runs: the contents end with this process
    Saved,      // the clipboard manager took the contents over
    Refused,    // the clipboard manager declined
    TimedOut,   // the clipboard manager did not answer in time
};
const char* to_string(HandOver outcome);

class X11Clipboard final : public Clipboard {
public:
    // Transfers in increments to other programs in progress at once, at most; readers beyond
    // that are refused.
    static constexpr std::size_t MAX_TRANSFERS = 64;
    // The largest form `read_all` keeps; larger ones are left out.
    static constexpr std::size_t MAX_ITEM_BYTES = 64u << 20;

    // Connects and starts serving; fails with "cannot open X display {}" or "the X server has
    // no XFIXES extension".
    static util::Result<std::shared_ptr<X11Clipboard>> start(
        const std::optional<std::string>& display_name = std::nullopt);
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    using Clipboard::read_all;
    using Clipboard::read_html;
    using Clipboard::read_image;
    using Clipboard::read_text;
    std::optional<std::string> read_text(Deadline deadline) override;
    std::optional<std::string> read_html(Deadline deadline) override;
    std::optional<ClipboardImage> read_image(Deadline deadline) override;
    // Gives up at `deadline`, the list of forms and their names included.
    std::optional<std::vector<ClipboardItem>> read_all(Deadline deadline) override;
    bool has_foreign_owner() override;
    util::Result<void> write_text(const std::string& text) override;
    // Also offers "x-kde-passwordManagerHint" = "secret", which history-keeping clipboard
    // managers honour.
    util::Result<void> write_private_text(const std::string& text) override;
    util::Result<void> write_html(const std::string& html, const std::optional<std::string>& alternative) override;
    util::Result<void> write_image(const ClipboardImage& image) override;
    util::Result<void> write_all(const std::vector<ClipboardItem>& items) override;
    util::Result<void> clear() override;
    std::uint64_t foreign_changes() override { return foreign_changes_.load(); }
    std::uint64_t served_reads() override { return served_reads_.load(); }

    // While this process owns the clipboard, asks the clipboard manager (the owner of
    // CLIPBOARD_MANAGER) to take the contents over (SAVE_TARGETS) and serves it while it reads
    // them, for at most `limit`. Meant for the moment before the process ends.
    HandOver hand_over(std::chrono::milliseconds limit);

    // False once the connection to the X server is lost.
    bool usable() const;

    struct Server;  // the serving thread's state (display, window, offers, transfers)

private:
    X11Clipboard() = default;
    // Queues `task` for the serving thread.
    void post(std::function<void(Server&)> task);
    // Runs `task` on the serving thread and waits for it to finish.
    util::Result<void> on_thread(const std::function<void(Server&)>& task);
    // Starts `begin` on the serving thread and waits up to `limit` for the value it hands to
    // its reply function; none when none came.
    template <typename T>
    std::optional<T> request(std::function<void(Server&, std::function<void(T)>)> begin,
                             std::chrono::milliseconds limit);
    std::optional<std::string> read_target(const char* target, Deadline deadline);
    util::Result<void> offer(std::vector<ClipboardItem> items);
    void serve();

    std::unique_ptr<Server> server_;
    std::mutex tasks_mutex_;
    std::deque<std::function<void()>> tasks_;
    std::mutex call_mutex_;  // one call at a time
    std::atomic<std::uint64_t> foreign_changes_{0};
    std::atomic<std::uint64_t> served_reads_{0};
    std::atomic<bool> stopping_{false};
    int wake_[2] = {-1, -1};
    std::atomic<bool> broken_{false};  // the serving thread ended on a fault
    std::promise<void> serving_;       // kept by the serving thread until it ends
    std::future<void> served_;
};

// The width and height of a PNG image from its header; none when the bytes are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& bytes);

}  // namespace corvane::platform::linux_x11
