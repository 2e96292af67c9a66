// The crash-consent dialog in the real GTK shell, on the X display the tests run under (Xvfb):
// asked from a worker thread, shown on the main thread with its texts, answered by the user.
#include "crashes/consent.h"
#include "platform/linux/gtk_shell.h"
#include "support/screenshot.h"
#include "support/shell_thread.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/wait.h>
#include <unistd.h>
#include "support/on_main.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace corvane::crashes::consent {
namespace {

using namespace std::chrono_literals;

using corvane::testing::screenshot;

class ConsentDialogOnGtk : public ::testing::Test {
protected:
    void SetUp() override {
        loop_ = std::make_unique<testing::ShellThread>(platform::ShellHooks{});
        shell_ = loop_->shell();
        ASSERT_TRUE(shell_);
    }
    void TearDown() override {
        if (shell_) {
            EXPECT_TRUE(loop_->stop(0));
        } else {
            loop_->stop();  // joins the loop's thread, which had no shell to run
        }
    }

    // The open GTK dialog whose title is `title`, waited for up to 10 s.
    GtkWidget* find_dialog(const std::string& title) {
        GtkWidget* found = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (found == nullptr && std::chrono::steady_clock::now() < deadline) {
            const auto looked = testing::run_on_main(*shell_, [&] {
                GList* toplevels = gtk_window_list_toplevels();
                for (GList* l = toplevels; l != nullptr; l = l->next) {
                    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
                    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                        found = GTK_WIDGET(l->data);
                }
                g_list_free(toplevels);
            });
            EXPECT_TRUE(looked) << looked.error().chain();
            if (found == nullptr) std::this_thread::sleep_for(50ms);
        }
        return found;
    }

    std::shared_ptr<platform::Shell> shell_;
    std::unique_ptr<testing::ShellThread> loop_;
};

TEST_F(ConsentDialogOnGtk, AskedFromAWorkerShowsTheQuestionAndReturnsTheAnswer) {
    auto answer = std::async(std::launch::async, [this] { return ask_consent(shell_, 3); });
    GtkWidget* dialog = find_dialog(consent_dialog_text(3).message);
    ASSERT_NE(dialog, nullptr);
    std::this_thread::sleep_for(300ms);  // let it draw before the screenshot
    screenshot("crash-consent-dialog");
    ASSERT_TRUE(testing::run_on_main(*shell_, [&] { gtk_dialog_response(GTK_DIALOG(dialog), 0); }));
    auto choice = answer.get();
    ASSERT_TRUE(choice.ok()) << choice.error().chain();
    EXPECT_EQ(*choice, ConsentChoice::Send);
}

}  // namespace
}  // namespace corvane::crashes::consent
