/*
 * Runs the crash consent flow on a HeadlessShell, with uploads going to a loopback
 * ScriptedHttpServer that answers every request with 200. SetUp starts the shell and builds a DSN
 * aimed at that server. pending() drops envelope files into crashes/pending, and count() lists a
 * subfolder through transport::list_envelopes. The test drives show_consent_dialog, consent_scan
 * and spawn_consent_scan with scripted dialog choices, then checks the dialogs, requests, opened
 * folders and notifications the shell recorded.
 */
#include "config.h"
#include "crashes/consent.h"
#include "crashes/transport.h"
#include "fakes/headless_shell.h"
#include "fakes/scratch_dir.h"
#include "fakes/scripted_http_server.h"
#include "util/thread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace corvane::crashes::consent {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessShell;
using testing::ScratchDir;
using testing::ScriptedHttpServer;

// The consent flow on a headless shell, with the data directory in a scratch folder and a
// loopback crash server.
class ConsentOnShell : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app_->start(platform::ShellHooks{}).ok());
        dsn_ = "http://pub@" + server_.base_url().substr(std::string("http://").size()) + "/1";
    }
    void TearDown() override { app_->stop(); }

    fs::path pending(int index) {
        // The index fills the two-digit seconds field, so a higher index sorts later.
        const fs::path file = crashes_dir() / "pending" / fmt::format("20261214T2230{:02}.000-noid.envelope", index);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "{}\n";
        return file;
    }
    std::size_t count(const char* sub) { return transport::list_envelopes(crashes_dir() / sub).size(); }

    fs::path crashes_dir() { return data_dir_() / "crashes"; }

    ScratchDir scratch_;
    // The provider captures the scratch root when the fixture is built, which works only because
    // scratch_ is declared, and so constructed, before it.
    config::DataDirProvider data_dir_ = [root = scratch_.path()] { return root / "data"; };
    std::shared_ptr<HeadlessShell> app_ = HeadlessShell::create();
    ScriptedHttpServer server_{
        [](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::reply(200, "OK", "{}"); }};
    std::string dsn_;
};

TEST_F(ConsentOnShell, DialogOnTheMainThreadThenUploadViewReportsAndDecline) {
    std::optional<util::Result<ConsentChoice>> off_main;
    // The test thread is not the shell's main thread, so the callback receives an error before the
    // call returns.
    show_consent_dialog(*app_, 1, [&](util::Result<ConsentChoice> choice) { off_main = std::move(choice); });
    ASSERT_TRUE(off_main.has_value());
    EXPECT_EQ(off_main->error().outer(), "consent dialog must run on the main thread");
    pending(1);
    pending(2);
    // Button 0 is Send, so both pending reports should be uploaded, one request each.
    app_->set_dialog_choice(0);
    consent_scan(crashes_dir(), dsn_, shell_services(app_, data_dir_));

    const auto dialogs = app_->dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].spec.title, "Corvane crashed 2 times since you last used it. Send the crash reports?");
    EXPECT_EQ(dialogs[0].spec.message, consent_dialog_text(2).informative);
    EXPECT_EQ(dialogs[0].spec.buttons, (std::vector<std::string>{"Send", "Don't Send", "View Reports"}));
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(count("pending"), 0u);
    EXPECT_EQ(count("archive"), 2u);
    EXPECT_EQ(app_->notifications(), (std::vector<std::pair<std::string, std::string>>{
                                         {"Corvane", "Crash report sent. Thanks for helping make Corvane better."}}));

    pending(3);
    // Button 2 is View Reports. Each round opens the data folder, and once the rounds run out the
    // report stays pending, which gives the four folder openings checked below.
    app_->set_dialog_choice(2);
    consent_scan(crashes_dir(), dsn_, shell_services(app_, data_dir_));
    EXPECT_EQ(app_->opened_folders(), std::vector<fs::path>(4, data_dir_()));
    EXPECT_EQ(count("pending"), 1u);

    app_->cancel_dialog_next();  // the next launch: the dialog closed, which declines, on "crash-consent"
    spawn_consent_scan(app_, dsn_, data_dir_);
    // The scan runs on a service thread of its own, which nothing joins: its outcome is waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count("archive") < 3u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count("pending"), 0u);
    EXPECT_EQ(count("archive"), 3u);
    // The decline uploads nothing and shows no notification, so the counts from the first scan
    // stand.
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(app_->notifications().size(), 1u);
}

}  // namespace
}  // namespace corvane::crashes::consent
