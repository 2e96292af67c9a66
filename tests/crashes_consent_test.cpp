/*
 * Unit tests for crash consent. They check the dialog texts, the mapping from a pressed button to
 * a choice, how next_action weighs consented.marker against pending envelopes, and how
 * consent_scan handles each choice and failure. The ConsentScan fixture replaces every service
 * with a lambda. ask consumes scripted answers and records the report count, open_logs_folder
 * always fails, and upload records the marker's names at the moment of upload before returning
 * upload_outcome_. Captured logs are checked under the kTarget target.
 */
#include "crashes/consent.h"
#include "crashes/transport.h"
#include "fakes/log_capture.h"
#include "fakes/scratch_dir.h"
#include "util/thread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <thread>

namespace corvane::crashes::consent {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScratchDir;
using Kind = ConsentAction::Kind;
using Outcome = upload::UploadOutcome;

// Log target under which every consent message is expected.
constexpr const char* kTarget = "corvane_lib::crashes::consent";
constexpr const char* kDsn = "https://pub@crash.example.com/1";

// Keeps only file names, in the order given, so expectations need no scratch paths.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

TEST(ConsentDialog, TextsAndButtons) {
    const DialogText one = consent_dialog_text(1);
    EXPECT_EQ(one.message, "Corvane crashed last time. Send the crash report?");
    EXPECT_EQ(consent_dialog_text(3).message,
              "Corvane crashed 3 times since you last used it. Send the crash reports?");
    EXPECT_EQ(one.informative,
              "A report contains a technical crash trace and system info — never your dictated text or audio. "
              "Declining keeps the reports on this computer.");
    EXPECT_EQ(one.buttons, (std::vector<std::string>{"Send", "Don't Send", "View Reports"}));

    // No button maps to Don't Send, and any index past the third, such as 7, maps to View Reports.
    const std::pair<std::optional<std::size_t>, ConsentChoice> cases[] = {
        {0, ConsentChoice::Send},
        {1, ConsentChoice::DontSend},
        {2, ConsentChoice::ViewReports},
        {7, ConsentChoice::ViewReports},
        {std::nullopt, ConsentChoice::DontSend},  // closed by the window manager or Escape
    };
    for (const auto& [button, choice] : cases) EXPECT_EQ(choice_for_button(button), choice);
}

// A crash folder, a scripted dialog and recorded calls of the other services.
class ConsentScan : public ::testing::Test {
protected:
    // Pending files are dated after archived ones, so by name every archived envelope sorts first.
    // The index fills the seconds field.
    fs::path pending(int index) {
        return dir_.write(fs::path("pending") / fmt::format("20261214T2230{:02}.000-noid.envelope", index), "x");
    }
    fs::path archived(int index) {
        return dir_.write(fs::path("archive") / fmt::format("20261101T0000{:02}.000-noid.envelope", index), "x");
    }
    void scan(const char* dsn = kDsn) { consent_scan(dir_.path(), dsn, services_); }
    std::vector<std::string> in(const char* sub) { return names_of(transport::list_envelopes(dir_ / sub)); }

    ScratchDir dir_;
    LogCapture logs_;
    std::deque<util::Result<ConsentChoice>> answers_;
    std::vector<std::size_t> asked_;
    int folder_opened_ = 0;
    int notified_ = 0;
    std::vector<std::vector<std::string>> uploads_;  // the marker's names at each upload
    // The second field counts the accepted reports; 0 means every report was rejected.
    Outcome upload_outcome_{Outcome::Kind::Sent, 1};
    ConsentServices services_{
        .ask =
            [this](std::size_t count) {
                asked_.push_back(count);
                // Each dialog round consumes one scripted answer, so a test queues exactly one
                // answer per round it expects.
                auto answer = answers_.front();
                answers_.pop_front();
                return answer;
            },
        .open_logs_folder = [this]() -> util::Result<void> {
            ++folder_opened_;
            // Always fails, so every View Reports round also exercises the logged error path.
            return util::Error("Could not open the logs folder — it lives at /x");
        },
        .notify_report_sent = [this] { ++notified_; },
        .upload =
            [this](const fs::path& dir, const Dsn& dsn) {
                EXPECT_EQ(dsn.host, "crash.example.com");
                // Reading the marker here shows it was written before the upload started.
                uploads_.push_back(consented_names(dir));
                return upload_outcome_;
            },
    };
};

TEST_F(ConsentScan, NextActionFollowsMarkerAndPendingReports) {
    EXPECT_EQ(next_action(dir_.path()), (ConsentAction{Kind::Nothing, 0}));
    const auto old = pending(1);
    pending(2);
    EXPECT_EQ(next_action(dir_.path()), (ConsentAction{Kind::Prompt, 2}));
    // Spaces, CRLF and blank lines around a name are ignored, so this marker still matches a
    // pending report.
    dir_.write("consented.marker", "  " + old.filename().string() + " \r\n\n");
    EXPECT_EQ(next_action(dir_.path()), (ConsentAction{Kind::UploadConsented, 0}));
    dir_.write("consented.marker", "20000101T000000.000-noid.envelope");
    EXPECT_EQ(next_action(dir_.path()), (ConsentAction{Kind::Prompt, 2}));
    EXPECT_FALSE(fs::exists(dir_ / "consented.marker"));  // a marker naming nothing pending is dropped
    dir_.write("consented.marker", "\xff\xfe not utf-8");
    EXPECT_TRUE(consented_names(dir_.path()).empty());
}

TEST_F(ConsentScan, WithoutADsnNobodyIsAsked) {
    pending(1);
    // An empty DSN skips the prompt silently. A DSN with an unusable scheme skips it with a
    // warning.
    scan("");
    EXPECT_TRUE(asked_.empty());
    EXPECT_TRUE(logs_.lines().empty());
    scan("ftp://pub@host/1");
    EXPECT_TRUE(asked_.empty());
    EXPECT_TRUE(
        logs_.has("WARN", kTarget, "crash consent: invalid sentry DSN in config (no valid scheme); not prompting"));
    EXPECT_EQ(in("pending").size(), 1u);
}

TEST_F(ConsentScan, SendRecordsTheBatchUploadsAndNotifiesOnlyForAcceptedReports) {
    const auto a = pending(1);
    const auto b = pending(2);
    answers_ = {ConsentChoice::Send};
    scan();
    EXPECT_EQ(asked_, std::vector<std::size_t>{2});
    ASSERT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(uploads_[0], (std::vector<std::string>{a.filename().string(), b.filename().string()}));
    // The marker lists the batch one name per line, with no trailing newline.
    EXPECT_EQ(*ScratchDir::read(dir_ / "consented.marker"), a.filename().string() + "\n" + b.filename().string());
    EXPECT_EQ(notified_, 1);

    upload_outcome_ = {Outcome::Kind::Sent, 0};  // every report rejected: nothing to thank for
    scan();
    EXPECT_EQ(asked_.size(), 1u);  // consent on record: uploaded without asking
    EXPECT_EQ(uploads_.size(), 2u);
    EXPECT_EQ(notified_, 1);
}

TEST_F(ConsentScan, ConsentOnRecordWithoutAUsableDsnWaits) {
    const auto a = pending(1);
    // Consent is already on record, so the scan neither asks nor uploads without a DSN; it only
    // warns.
    ASSERT_TRUE(mark_consented(dir_.path(), {a}).ok());
    scan("");
    EXPECT_TRUE(uploads_.empty());
    EXPECT_TRUE(asked_.empty());
    EXPECT_TRUE(logs_.has("WARN", kTarget, "crash consent: consented batch but no usable DSN; will retry next launch"));
}

// 8 pending plus 5 archived makes 13 envelopes, and pruning to the newest 10 by name drops
// archived 0 to 2, which leaves archived(3) first.
TEST_F(ConsentScan, DontSendArchivesEveryReportAndKeepsTheNewestTen) {
    for (int i = 0; i < 8; ++i) pending(i);
    for (int i = 0; i < 5; ++i) archived(i);
    answers_ = {ConsentChoice::DontSend};
    scan();
    EXPECT_TRUE(in("pending").empty());
    const auto archive = in("archive");
    ASSERT_EQ(archive.size(), 10u);
    EXPECT_EQ(archive.front(), "20261101T000003.000-noid.envelope");
    EXPECT_TRUE(logs_.has("INFO", kTarget, "crash consent: declined, 8 report(s) kept locally"));
    EXPECT_TRUE(uploads_.empty());
}

TEST_F(ConsentScan, ViewReportsAsksAgainUpToFourRounds) {
    pending(1);
    // Three View Reports rounds each open the folder and log its error; the fourth round's Send
    // uploads.
    answers_ = {ConsentChoice::ViewReports, ConsentChoice::ViewReports, ConsentChoice::ViewReports,
                ConsentChoice::Send};
    scan();
    EXPECT_EQ(folder_opened_, 3);
    EXPECT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(logs_.count_containing("crash consent: Could not open the logs folder — it lives at /x"), 3u);
}

TEST_F(ConsentScan, FourViewReportsLeaveEverythingPending) {
    pending(1);
    answers_.assign(4, ConsentChoice::ViewReports);
    scan();
    EXPECT_EQ(asked_.size(), 4u);
    EXPECT_EQ(folder_opened_, 4);
    EXPECT_TRUE(logs_.has("INFO", kTarget, "crash consent: dialog rounds exhausted; asking again next launch"));
    EXPECT_EQ(in("pending").size(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "consented.marker"));
}

TEST_F(ConsentScan, FailuresKeepTheBatchPending) {
    pending(1);
    answers_ = {util::Error("consent dialog must run on the main thread")};
    scan();
    EXPECT_TRUE(
        logs_.has("WARN", kTarget,
                  "crash consent: dialog failed (consent dialog must run on the main thread); batch stays pending"));

    // A file where the archive folder belongs makes the decline's archiving fail.
    dir_.write("archive", "a file where the archive folder must be");
    answers_ = {ConsentChoice::DontSend};
    scan();
    EXPECT_EQ(logs_.count_containing("crash consent: decline archive failed: "), 1u);

    // A non-empty directory at the temporary marker path stops consent from being recorded, so
    // nothing is uploaded.
    fs::create_directories(dir_ / "consented.marker.tmp" / "blocked");  // the marker cannot be written
    answers_ = {ConsentChoice::Send};
    scan();
    EXPECT_EQ(logs_.count_containing("crash consent: could not record consent: "), 1u);
    EXPECT_TRUE(uploads_.empty());
    // After the dialog, archive and marker failures, the report is still pending.
    EXPECT_EQ(in("pending").size(), 1u);
}

TEST_F(ConsentScan, ArchiveSentReplacesAndPrunes) {
    // Ten archived plus the sent one stays at ten after pruning, and the sent one sorts last by
    // its later date.
    for (int i = 0; i < 10; ++i) archived(i);
    const auto a = pending(1);
    ASSERT_TRUE(archive_sent(dir_.path(), a).ok());
    EXPECT_EQ(in("archive").size(), 10u);
    EXPECT_EQ(in("archive").back(), a.filename().string());
    EXPECT_FALSE(archive_sent(dir_.path(), dir_ / "pending" / "gone.envelope").ok());
    EXPECT_EQ(archive_sent(dir_.path(), "").error().outer(), "envelope path has no file name: ");
}

// The scan may wait on the user for as long as the dialog stays open: a quit meanwhile does not
// wait for it (it is no worker that quitting waits for), and an answer given later still counts.
TEST_F(ConsentScan, AQuitDoesNotWaitForAnOpenDialog) {
    ScratchDir data;
    data.write(fs::path("crashes") / "pending" / "20261214T223001.000-noid.envelope", "x");
    struct Dialog {
        std::promise<void> shown;
        std::promise<util::Result<ConsentChoice>> answer;
    };
    auto dialog = std::make_shared<Dialog>();
    auto shown = dialog->shown.get_future();
    // Starts from the fixture's services but replaces ask with a dialog that signals it is shown
    // and then blocks until answered.
    ConsentServices services = services_;
    services.ask = [dialog](std::size_t) {
        dialog->shown.set_value();
        return dialog->answer.get_future().get();
    };
    spawn_consent_scan(services, kDsn, [root = data.path()] { return root; });
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // A wait_idle whose deadline is already now still reports idle, so a quit would not wait for
    // the scan's thread.
    EXPECT_TRUE(util::wait_idle(std::chrono::steady_clock::now())) << "a quit would wait for the open dialog";

    // The answer comes after the quit check and is still acted on; the log is polled for up to 30
    // seconds.
    dialog->answer.set_value(ConsentChoice::DontSend);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!logs_.has("INFO", kTarget, "crash consent: declined, 1 report(s) kept locally") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logs_.has("INFO", kTarget, "crash consent: declined, 1 report(s) kept locally"));
    EXPECT_TRUE(names_of(transport::list_envelopes(data.path() / "crashes" / "pending")).empty());
}

}  // namespace
}  // namespace corvane::crashes::consent
