/*
 * Tests the webview crash path and the logs-folder opener. report_webview_crash refuses blank
 * messages. It queues only the first report per window label, cutting texts at UTF-8 character
 * boundaries. Each queued report becomes an envelope that the fixture's DiskTransport writes into
 * a scratch folder. open_logs_folder takes an injected opener and data-directory provider, and on
 * failure returns and logs a message naming the folder.
 */
#include "config.h"
#include "crashes/crashes.h"
#include "crashes/ipc.h"
#include "crashes/transport.h"
#include "fakes/log_capture.h"
#include "fakes/scratch_dir.h"

#include <gtest/gtest.h>

namespace corvane::crashes::ipc {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A client on a scratch pending folder, bound to the hub for one test.
class WebviewCrash : public ::testing::Test {
protected:
    // The client writes envelopes into the scratch folder and the guard owns it for the test.
    // Binding it to the hub is what lets report_webview_crash reach it.
    void SetUp() override {
        auto options = default_options(dir_.path());
        options.transport = std::make_shared<transport::DiskTransport>(dir_.path());
        guard_.emplace(std::make_shared<Client>(std::move(options)));
        Hub::current().bind_client(guard_->client());
    }
    // Each envelope's first item is parsed as the event JSON. The order follows list_envelopes, so
    // tests pick events by tag rather than by position.
    std::vector<util::Json> events() {
        std::vector<util::Json> out;
        for (const auto& file : transport::list_envelopes(dir_.path())) {
            auto envelope = parse_envelope(*ScratchDir::read(file));
            out.push_back(*util::parse_strict(envelope->items.at(0).payload));
        }
        return out;
    }

    ScratchDir dir_;
    std::optional<ClientGuard> guard_;
};

TEST_F(WebviewCrash, FirstReportOfEachWindowIsQueuedOnce) {
    // A message of only whitespace counts as empty: the call fails and nothing is written.
    const auto blank = report_webview_crash({"   ", "stack", "main-a"});
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().outer(),
              "Crash report has an empty message — nothing was queued. Include the error message in the report.");
    EXPECT_TRUE(events().empty());

    ASSERT_TRUE(report_webview_crash({"TypeError: x is undefined at /home/ann/app.js", "", "main-a"}).ok());
    // Still ok, but not queued: "main-a" already has a report, so only it and "overlay-a" produce
    // events.
    ASSERT_TRUE(report_webview_crash({"second", "s", "main-a"}).ok());
    ASSERT_TRUE(report_webview_crash({"third", "at f (index.js:1)", "overlay-a"}).ok());
    const auto queued = events();
    ASSERT_EQ(queued.size(), 2u);
    const util::Json* main_event = &queued[0];
    // Envelope order is not fixed, so the main window's event is found by its window tag.
    if ((*main_event)["tags"]["window"] != "main-a") main_event = &queued[1];
    const auto& exception = (*main_event)["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "WebviewCrash");
    EXPECT_EQ(exception["value"], "TypeError: x is undefined at /home/ann/app.js");  // values are masked at upload
    EXPECT_EQ(exception["mechanism"], (util::Json{{"type", "webview"}, {"handled", false}}));
    EXPECT_EQ((*main_event)["extra"]["stack"], "");
    EXPECT_EQ((*main_event)["level"], "error");
}

TEST_F(WebviewCrash, LongTextsAreCutAtCharacterBoundaries) {
    // 63 bytes plus a two-byte character makes 65. The character cannot fit within 64 bytes, so
    // both labels cut to the same 63-byte key and the second report is dropped.
    const std::string label_prefix(63, 'w');
    ASSERT_TRUE(report_webview_crash({"m", "", label_prefix + "\xc3\xa9-first"}).ok());
    ASSERT_TRUE(report_webview_crash({"m", "", label_prefix + "\xc3\xa9-second"}).ok());  // same 64-byte key
    std::string message(8191, 'a');
    // The euro sign would span bytes 8192 to 8194, past the limit, so the message keeps only the
    // 8191 'a's. The all-ASCII stack is cut to exactly 8192.
    message += "\xe2\x82\xac tail";  // a three-byte character across the 8192-byte limit
    ASSERT_TRUE(report_webview_crash({message, std::string(9000, 's'), "cut-test"}).ok());

    const auto queued = events();
    ASSERT_EQ(queued.size(), 2u);
    for (const auto& event : queued) {
        const std::string window = event["tags"]["window"];
        if (window == "cut-test") {
            EXPECT_EQ(event["exception"]["values"][0]["value"], std::string(8191, 'a'));
            EXPECT_EQ(event["extra"]["stack"].get<std::string>().size(), 8192u);
        } else {
            EXPECT_EQ(window, label_prefix);  // the two-byte character does not fit in 64 bytes
        }
    }

    std::string two_byte_label;
    // 32 two-byte characters end exactly at byte 64, so nothing further is trimmed.
    for (int i = 0; i < 35; ++i) two_byte_label += "\xc3\xa9";  // 70 bytes
    EXPECT_EQ(cut_at_char_boundary(two_byte_label, 64).size(), 64u);
    EXPECT_EQ(cut_at_char_boundary("abc", 64), "abc");
}

TEST_F(WebviewCrash, KeyIsRecordedEvenWhenTheReportCannotBeStored) {
    // With no client bound the report cannot be stored, yet its window key is still recorded.
    // After rebinding, the same window is treated as already reported.
    Hub::current().bind_client(nullptr);
    ASSERT_TRUE(report_webview_crash({"lost", "", "unstored"}).ok());
    Hub::current().bind_client(guard_->client());
    ASSERT_TRUE(report_webview_crash({"again", "", "unstored"}).ok());
    EXPECT_TRUE(events().empty());
}

TEST(OpenLogsFolder, OpensTheDataDirectoryOrSaysWhereItIs) {
    const fs::path data = "/nonexistent/corvane-data";
    // The path need not exist: the injected opener, not a real file manager, receives it.
    const config::DataDirProvider data_dir = [data] { return data; };
    const std::string where = data.string();
    fs::path opened;
    EXPECT_TRUE(open_logs_folder(
                    [&](const fs::path& folder) -> util::Result<void> {
                        opened = folder;
                        return util::ok();
                    },
                    data_dir)
                    .ok());
    EXPECT_EQ(opened, data);
    // Captures the warnings the two failing calls below must log.
    testing::LogCapture log;
    const std::string no_file_manager =
        "Could not open the logs folder (could not open file:///nonexistent/corvane-data: "
        "No application is registered as handling this file) — it lives at " +
        where;
    // A failing opener's error chain appears in parentheses before the folder's location.
    EXPECT_EQ(open_logs_folder(
                  [](const fs::path&) -> util::Result<void> {
                      return util::Error("could not open file:///nonexistent/corvane-data",
                                         util::Error("No application is registered as handling this file"));
                  },
                  data_dir)
                  .error()
                  .outer(),
              no_file_manager);
    // A null opener fails without a cause, still naming where the folder lives.
    EXPECT_EQ(open_logs_folder(nullptr, data_dir).error().outer(),
              "Could not open the logs folder — it lives at " + where);
    // Neither failure is silent: the log has both.
    EXPECT_TRUE(log.has("WARN", "corvane_lib::crashes::ipc", no_file_manager));
    EXPECT_TRUE(log.has("WARN", "corvane_lib::crashes::ipc", "Could not open the logs folder — it lives at " + where));
}

}  // namespace
}  // namespace corvane::crashes::ipc
