#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace corvane::testing {

// A small GTK application on a thread of its own, as the target of typed and pasted text: a
// window (program class "Corvane-target") with a GtkEntry above a GtkTextView. It can own the
// clipboard like any other application.
class GtkTarget {
public:
    explicit GtkTarget(const std::string& display);
    ~GtkTarget();
    GtkTarget(const GtkTarget&) = delete;
    GtkTarget& operator=(const GtkTarget&) = delete;

    // Runs `f` on the GTK thread and returns its result.
    template <typename F>
    auto call(F f) -> decltype(f()) {
        using R = decltype(f());
        std::packaged_task<R()> task(std::move(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    GtkWidget* window() const { return window_; }
    GtkEntry* entry() const { return GTK_ENTRY(entry_); }
    GtkTextView* text_view() const { return GTK_TEXT_VIEW(text_view_); }
    unsigned long xid();

    // Gives the keyboard focus to the widget (the entry or the text view) and waits until GTK
    // has it; false when it never came.
    bool focus(GtkWidget* widget);
    std::string entry_text();
    std::string text_view_text();
    void clear_texts();
    // Owns the clipboard with these targets (target name → bytes).
    void own_clipboard(std::vector<std::pair<std::string, std::string>> offers);

private:
    void post(std::function<void()> f);

    std::thread thread_;
    GtkWidget* window_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* text_view_ = nullptr;
};

// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace corvane::testing
