#include "crashes/consent.h"
#include "crashes/envelope_scrub.h"
#include "crashes/transport.h"
#include "crashes/upload.h"
#include "fakes/log_capture.h"
#include "fakes/scratch_dir.h"
#include "fakes/scripted_http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace corvane::crashes {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScratchDir;
using testing::ScriptedHttpServer;
using Kind = upload::UploadOutcome::Kind;

constexpr const char* kUploadTarget = "corvane_lib::crashes::upload";

std::string masked(std::string bytes, const std::vector<std::string>& homes = {"/root"}) {
    envelope_scrub::mask_user_names(std::span<char>(bytes.data(), bytes.size()), homes);
    return bytes;
}

std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST(Masking, AsciiFormsKeepTheLength) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"p":"/Users/jane doe/x"})", R"({"p":"/Users/xxxxxxxx/x"})"},
        {"ends in /Users/bob", "ends in /Users/xxx"},
        {"C:\\Users\\bob\\x", "C:\\Users\\xxx\\x"},
        {R"({"p":"C:\\Users\\bob\\x"})", R"({"p":"C:\\Users\\xxx\\x"})"},  // JSON doubles the backslashes
        {"/Users/Jos\xc3\xa9/x", "/Users/xxxxx/x"},
        {"/Users/a\tb", "/Users/x\tb"},
        {"/home/alice/.cache and /home/bob", "/home/xxxxx/.cache and /home/xxx"},
        {"/root/x \"/root\" /rooted", "/xxxx/x \"/xxxx\" /rooted"},
        {"/Users", "/Users"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        const std::string out = masked(input);
        EXPECT_EQ(out, expected) << input;
        EXPECT_EQ(out.size(), input.size());
    }
}

TEST(Masking, Utf16AtAnyOffsetStopsAtASeparatorUnit) {
    for (std::size_t offset : {0u, 1u, 3u}) {
        const std::string lead(offset, '\x01');
        const std::string input =
            lead + utf16("/Users/Jos") + std::string("\xe9\x00", 2) + utf16("/x") + utf16("\"\\Users\\b b\"/home/eve");
        const std::string expected = lead + utf16("/Users/xxxx/x") + utf16("\"\\Users\\xxx\"/home/xxx");
        EXPECT_EQ(masked(input), expected) << "offset " << offset;
    }
    EXPECT_EQ(masked(utf16("C:\\root\\a /root/b"), {"/root"}), utf16("C:\\root\\a /xxxx/b"));
    // A lone trailing byte after the prefix is no whole unit and stays.
    EXPECT_EQ(masked(utf16("/Users/") + "b"), utf16("/Users/") + "b");
}

TEST(UploadAuth, CarriesKeyVersionTimeClientAndSecretOnlyWhenGiven) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765751445250));
    auto plain = parse_dsn("https://pub@example.com/1");
    auto secret = parse_dsn("https://pub:sec@example.com/1");
    ASSERT_TRUE(plain.ok() && secret.ok());
    EXPECT_EQ(
        upload::auth_value(*plain, at),
        "Sentry sentry_key=pub, sentry_version=7, sentry_timestamp=1765751445.250000, sentry_client=corvane/0.1.0");
    EXPECT_EQ(
        upload::auth_value(*secret, at),
        "Sentry sentry_key=pub, sentry_version=7, sentry_timestamp=1765751445.250000, sentry_client=corvane/0.1.0, "
        "sentry_secret=sec");
}

// A crash folder with pending envelopes named by index, and a stub server answering in turn.
class UploadRun : public ::testing::Test {
protected:
    fs::path write_pending(int index, std::string_view body) {
        return dir_.write(fs::path("pending") / fmt::format("20261214T22304{}.000-noid.envelope", index), body);
    }
    void consent_to(const std::vector<fs::path>& envelopes) {
        ASSERT_TRUE(consent::mark_consented(dir_.path(), envelopes).ok());
    }
    void answer_with(std::vector<int> statuses) {
        std::lock_guard lock(mutex_);
        statuses_.assign(statuses.begin(), statuses.end());
    }
    upload::UploadOutcome run() {
        return upload::upload_pending_at(dir_.path(), server_.base_url() + "/api/1/envelope/", "AUTH");
    }
    std::vector<std::string> names(const char* sub) {
        std::vector<std::string> out;
        for (const auto& p : transport::list_envelopes(dir_ / sub)) out.push_back(p.filename().string());
        return out;
    }
    bool marker_exists() { return fs::exists(dir_ / "consented.marker"); }

    ScratchDir dir_;
    LogCapture logs_;
    std::mutex mutex_;
    std::deque<int> statuses_;
    ScriptedHttpServer server_{[this](const ScriptedHttpServer::Request&) {
        std::lock_guard lock(mutex_);
        const int status = statuses_.empty() ? 500 : statuses_.front();
        if (!statuses_.empty()) statuses_.pop_front();
        return ScriptedHttpServer::reply(status, "Status", "{}");
    }};
};

TEST_F(UploadRun, PostsTheMaskedFileAndStopsAtAServerError) {
    const std::string body = R"({"event_id":"a"})"
                             "\n"
                             R"({"type":"event","length":24})"
                             "\n"
                             R"({"f":"/home/alice/x.cpp"})"
                             "\n";
    const auto a = write_pending(1, body);
    const auto b = write_pending(2, "second");
    const auto c = write_pending(3, "third");
    consent_to({a, b, c});
    answer_with({201, 503});

    EXPECT_EQ(run(), (upload::UploadOutcome{Kind::Deferred, 1}));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/1/envelope/");
    EXPECT_EQ(requests[0].header("x-sentry-auth"), "AUTH");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");
    EXPECT_EQ(requests[0].body, R"({"event_id":"a"})"
                                "\n"
                                R"({"type":"event","length":24})"
                                "\n"
                                R"({"f":"/home/xxxxx/x.cpp"})"
                                "\n");
    EXPECT_EQ(names("archive"), std::vector<std::string>{a.filename().string()});
    EXPECT_EQ(*ScratchDir::read(dir_ / "archive" / a.filename()), body);  // the file itself is never rewritten
    EXPECT_EQ(names("pending"), (std::vector<std::string>{b.filename().string(), c.filename().string()}));
    EXPECT_TRUE(marker_exists());
    EXPECT_TRUE(logs_.has("INFO", kUploadTarget, "crash upload: sent (HTTP 201)"));
    EXPECT_TRUE(logs_.has("INFO", kUploadTarget, "crash upload: transient failure (HTTP 503), will retry"));

    answer_with({200, 200});  // the next launch sends the rest without asking again
    EXPECT_EQ(run(), (upload::UploadOutcome{Kind::Sent, 2}));
    EXPECT_TRUE(names("pending").empty());
    EXPECT_EQ(names("archive").size(), 3u);
    EXPECT_FALSE(marker_exists());
}

TEST_F(UploadRun, RejectedReportsAreArchivedAndNotCounted) {
    const auto a = write_pending(1, "a");
    const auto b = write_pending(2, "b");
    const auto unconsented = write_pending(3, "c");
    consent_to({a, b});
    answer_with({400, 413});
    EXPECT_EQ(run(), (upload::UploadOutcome{Kind::Sent, 0}));
    EXPECT_EQ(names("archive").size(), 2u);
    EXPECT_EQ(names("pending"), std::vector<std::string>{unconsented.filename().string()});
    EXPECT_FALSE(marker_exists());
    EXPECT_TRUE(logs_.has("INFO", kUploadTarget, "crash upload: rejected (HTTP 413), archiving"));
}

TEST_F(UploadRun, RateLimitDefersWithEverythingInPlace) {
    const auto a = write_pending(1, "a");
    consent_to({a});
    answer_with({429});
    EXPECT_EQ(run(), (upload::UploadOutcome{Kind::Deferred, 0}));
    EXPECT_EQ(names("pending").size(), 1u);
    EXPECT_TRUE(marker_exists());
    EXPECT_TRUE(logs_.has("INFO", kUploadTarget, "crash upload: rate limited (HTTP 429), will retry"));
}

TEST_F(UploadRun, NoMarkerOrNothingConsentedSendsNothing) {
    write_pending(1, "a");
    EXPECT_EQ(run(), (upload::UploadOutcome{Kind::NoConsent, 0}));
    dir_.write("consented.marker", "20000101T000000.000-noid.envelope\n");
    EXPECT_EQ(run(), (upload::UploadOutcome{Kind::NothingToSend, 0}));
    EXPECT_FALSE(marker_exists());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UploadRun, UnreachableServerDefers) {
    const auto a = write_pending(1, "a");
    consent_to({a});
    std::string closed_url;
    {
        ScriptedHttpServer gone(
            [](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::reply(200, "OK", ""); });
        closed_url = gone.base_url();
    }
    EXPECT_EQ(upload::upload_pending_at(dir_.path(), closed_url + "/api/1/envelope/", "AUTH"),
              (upload::UploadOutcome{Kind::Deferred, 0}));
    EXPECT_EQ(names("pending").size(), 1u);
    EXPECT_TRUE(marker_exists());
    EXPECT_EQ(logs_.count_containing("crash upload: unreachable ("), 1u);
}

TEST_F(UploadRun, PlainHttpIsRefusedForAHostThatIsNotLoopback) {
    const auto a = write_pending(1, "a");
    consent_to({a});
    EXPECT_EQ(upload::upload_pending_at(dir_.path(), "http://example.com/api/1/envelope/", "AUTH").kind,
              Kind::Deferred);
    EXPECT_EQ(logs_.count_containing("crash upload: unreachable ("), 1u);
}

TEST_F(UploadRun, ThroughTheDsnReachesTheEnvelopeEndpoint) {
    const auto a = write_pending(1, "a");
    consent_to({a});
    answer_with({200});
    const std::string host_port = server_.base_url().substr(std::string("http://").size());
    auto dsn = parse_dsn("http://pub@" + host_port + "/42");
    ASSERT_TRUE(dsn.ok());
    EXPECT_EQ(upload::upload_pending(dir_.path(), *dsn), (upload::UploadOutcome{Kind::Sent, 1}));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/42/envelope/");
    EXPECT_TRUE(
        requests[0].header("x-sentry-auth")->starts_with("Sentry sentry_key=pub, sentry_version=7, sentry_timestamp="));
}

}  // namespace
}  // namespace corvane::crashes
