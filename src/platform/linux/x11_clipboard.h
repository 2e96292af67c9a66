#pragma once

#include "platform/clipboard.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The CLIPBOARD selection of an X display. The clipboard owns a hidden window on a display
// connection of its own, served by its own thread ("clipboard"): what this process puts on the
// clipboard is answered from there at any moment, also while the thread that wrote it sleeps.
// Plain text (UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT), text/html and image/png
// are offered and read. Owner changes are followed through XFixes.
namespace corvane::platform::linux_x11 {

class X11Clipboard final : public Clipboard {
public:
    // Connects and starts serving; fails with "cannot open X display {}" or "the X server has
    // no XFIXES extension".
    static util::Result<std::shared_ptr<X11Clipboard>> start(const std::optional<std::string>& display_name = std::nullopt);
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    std::optional<std::string> read_text() override;
    std::optional<std::string> read_html() override;
    std::optional<ClipboardImage> read_image() override;
    util::Result<void> write_text(const std::string& text) override;
    util::Result<void> write_html(const std::string& html, const std::optional<std::string>& alternative) override;
    util::Result<void> write_image(const ClipboardImage& image) override;
    util::Result<void> clear() override;
    std::uint64_t foreign_changes() override { return foreign_changes_.load(); }

    // False once the connection to the X server is lost.
    bool usable() const;

    struct Server;  // the serving thread's state (display, window, offers, pending read)

private:
    X11Clipboard() = default;
    // Runs `task` on the serving thread and waits for it to finish.
    util::Result<void> on_thread(const std::function<void(Server&)>& task);
    std::optional<std::string> read_target(const char* target);
    util::Result<void> offer(std::vector<std::pair<std::string, std::string>> offers);
    void serve();

    std::unique_ptr<Server> server_;
    std::mutex tasks_mutex_;
    std::deque<std::function<void()>> tasks_;
    std::mutex call_mutex_;  // one call at a time
    std::atomic<std::uint64_t> foreign_changes_{0};
    std::atomic<bool> stopping_{false};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// The width and height of a PNG image from its header; none when the bytes are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& bytes);

}  // namespace corvane::platform::linux_x11
