#include "crashes/crashes.h"
#include "crashes/consent.h"
#include "crashes/transport.h"
#include "fakes/scratch_dir.h"
#include "util/thread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace corvane::crashes {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using namespace std::chrono;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

Uuid fixed_id() { return *Uuid::parse("0123456789abcdef0123456789ABCDEF"); }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

Envelope envelope_with_id(std::optional<Uuid> id) {
    Event event;
    event.event_id = id;
    event.message = "boom";
    return Envelope::from_event(event, {}, util::Json{{"name", "test"}});
}

TEST(EnvelopeFileName, TimeSortsAndIdOrNoid) {
    struct Case {
        system_clock::time_point when;
        std::optional<Uuid> id;
        std::string expected;
    };
    const Case cases[] = {
        {utc(2026, 12, 14, 22, 30, 45, 123), fixed_id(),
         "20261214T223045.123-01234567-89ab-cdef-0123-456789abcdef.envelope"},
        {utc(2026, 1, 2, 3, 4, 5, 7), std::nullopt, "20260102T030405.007-noid.envelope"},
        {utc(1999, 12, 31, 23, 59, 59, 999), std::nullopt, "19991231T235959.999-noid.envelope"},
    };
    for (const Case& c : cases) EXPECT_EQ(transport::envelope_file_name(c.when, c.id), c.expected);
}

TEST(EnvelopeFile, OnlyTheExactExtensionCounts) {
    const std::pair<const char*, bool> cases[] = {
        {"a.envelope", true},   {"20261214T223045.123-noid.envelope", true},
        {".envelope", false},   {"a.envelope.tmp", false},
        {"a.Envelope", false},  {"envelope", false},
        {"a.envelopes", false},
    };
    for (const auto& [name, counts] : cases) EXPECT_EQ(transport::is_envelope_file(name), counts) << name;
}

TEST(PruneKeepLast, KeepsTheTenNewestAndIgnoresOtherFiles) {
    struct Case {
        int envelopes;
        int deleted;
    };
    for (const Case c : {Case{9, 0}, Case{10, 0}, Case{11, 1}, Case{14, 4}}) {
        ScratchDir dir;
        for (int i = 0; i < c.envelopes; ++i)
            dir.write(fmt::format("2026010{}T000000.{:03}-noid.envelope", i % 2, i), "x");
        dir.write("00000000T000000.000-noid.envelope.tmp", "partial");
        dir.write(".envelope", "hidden");
        dir.write("notes.txt", "other");
        const auto before = transport::list_envelopes(dir.path());
        transport::prune_keep_last(dir.path());
        const auto after = transport::list_envelopes(dir.path());
        ASSERT_EQ(after.size(), static_cast<std::size_t>(c.envelopes - c.deleted)) << c.envelopes;
        EXPECT_TRUE(std::equal(after.begin(), after.end(), before.end() - static_cast<long>(after.size())));
        for (const char* kept : {"00000000T000000.000-noid.envelope.tmp", ".envelope", "notes.txt"}) {
            EXPECT_TRUE(fs::exists(dir / kept)) << kept;
        }
    }
    transport::prune_keep_last("/nonexistent/crashes/pending");  // an unlistable folder is no error
}

TEST(DiskTransport, StoresPrivateFilesAndKeepsTheNewestTen) {
    ScratchDir root;
    const fs::path pending = root / "data" / "crashes" / "pending";
    util::ManualClock clock;
    clock.set_system(utc(2026, 12, 14, 22, 30, 45, 0));
    transport::DiskTransport disk(pending, &clock);
    for (int i = 0; i < 11; ++i) {
        disk.send_envelope(envelope_with_id(std::nullopt));
        clock.advance(milliseconds(1));
    }
    const auto names = names_in(pending);
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), "20261214T223045.001-noid.envelope");  // the first one was pruned
    EXPECT_EQ(names.back(), "20261214T223045.010-noid.envelope");
    EXPECT_EQ(mode_of(pending), 0700u);
    EXPECT_EQ(mode_of(root / "data" / "crashes"), 0700u);
    EXPECT_EQ(mode_of(pending / names.back()), 0600u);
    EXPECT_EQ(*ScratchDir::read(pending / names.back()), envelope_with_id(std::nullopt).serialize());
}

TEST(DiskTransport, SameNameInOneMillisecondNeverReplacesAndKeepsTimeOrder) {
    ScratchDir root;
    util::ManualClock clock;
    clock.set_system(utc(2026, 12, 14, 22, 30, 45, 500));
    transport::DiskTransport disk(root.path(), &clock);
    root.write("20261214T223045.500-noid.envelope.tmp", "left by an interrupted writer");
    for (int i = 0; i < 3; ++i) disk.send_envelope(envelope_with_id(std::nullopt));
    clock.advance(milliseconds(1));
    disk.send_envelope(envelope_with_id(std::nullopt));

    std::vector<std::string> envelopes;
    for (const auto& p : transport::list_envelopes(root.path())) envelopes.push_back(p.filename().string());
    EXPECT_EQ(envelopes, (std::vector<std::string>{
                             "20261214T223045.500-noid_001.envelope",
                             "20261214T223045.500-noid_002.envelope",
                             "20261214T223045.500-noid_003.envelope",
                             "20261214T223045.501-noid.envelope",
                         }));
    EXPECT_EQ(*ScratchDir::read(root / "20261214T223045.500-noid.envelope.tmp"), "left by an interrupted writer");
}

// A report whose writer died between writing its temporary and renaming it (about a megabyte
// for a native crash) would stay forever: the next start removes it, but never the temporary
// of a writer that is still at work, nor any other file.
TEST(DiskTransport, AtStartRemovesTheTemporariesOfDeadWritersOnly) {
    ScratchDir root;
    const std::string bytes = envelope_with_id(fixed_id()).serialize();
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) {
        auto temporary = transport::write_temporary(root.path(), "20261214T223045.500-noid.envelope", bytes);
        if (temporary.fd.valid()) ::raise(SIGKILL);  // killed before the rename
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t live = ::fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        auto temporary = transport::write_temporary(root.path(), "20261214T223045.600-noid.envelope", bytes);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(go[0], &byte, 1);  // holds its temporary until the test lets go
        ::_exit(temporary.fd.valid() ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    root.write("20261214T223045.700-noid.envelope", "finished");
    root.write("settings.json.tmp", "not a report");
    EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{
                                         "20261214T223045.500-noid.envelope.tmp",
                                         "20261214T223045.600-noid.envelope.tmp",
                                         "20261214T223045.700-noid.envelope",
                                         "settings.json.tmp",
                                     }));

    transport::DiskTransport restarted(root.path());
    EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{
                                         "20261214T223045.600-noid.envelope.tmp",
                                         "20261214T223045.700-noid.envelope",
                                         "settings.json.tmp",
                                     }));
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    ASSERT_EQ(::waitpid(live, &status, 0), live);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(DiskTransport, UnwritableFolderStoresNothingAndCaptureStillSucceeds) {
    ScratchDir root;
    root.write("crashes", "a file where the folder must be");
    auto options = default_options(root / "crashes" / "pending");
    Client client(options);
    EXPECT_TRUE(client.capture_event(Event{}, Scope{}).has_value());
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"crashes"});
}

TEST(Dsn, ParsesTheFormsAndNamesEachError) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: parses
        const char* endpoint;
    };
    const Case cases[] = {
        {"https://key@o1.ingest.example.com/42", nullptr, "https://o1.ingest.example.com/api/42/envelope/"},
        {"https://key:secret@example.com:443/sub/path/7", nullptr, "https://example.com/sub/path/api/7/envelope/"},
        {"https://key@example.com:8443/7", nullptr, "https://example.com:8443/api/7/envelope/"},
        {"http://key@127.0.0.1:9000/3", nullptr, "http://127.0.0.1:9000/api/3/envelope/"},
        {"http://key@localhost:80/3", nullptr, "http://localhost/api/3/envelope/"},
        {kPlaceholderDsn.data(), nullptr, "https://crash.invalid/api/0/envelope/"},
        {"", "no valid url provided", nullptr},
        {"not a url", "no valid url provided", nullptr},
        {"https://key@host:99999/1", "no valid url provided", nullptr},
        {"ftp://key@example.com/1", "no valid scheme", nullptr},
        {"http://key@example.com/1", "no valid scheme", nullptr},  // plain http only to loopback
        {"https://example.com/1", "username is empty", nullptr},
        {"https://:secret@example.com/1", "username is empty", nullptr},
        {"https://key@example.com", "empty path", nullptr},
        {"https://key@example.com/", "empty path", nullptr},
        {"https://key@example.com/abc", "invalid project id", nullptr},
        {"https://key@example.com/1/", "invalid project id", nullptr},
    };
    for (const Case& c : cases) {
        auto dsn = parse_dsn(c.text);
        if (c.error != nullptr) {
            ASSERT_FALSE(dsn.ok()) << c.text;
            EXPECT_EQ(dsn.error().outer(), c.error) << c.text;
        } else {
            ASSERT_TRUE(dsn.ok()) << c.text << ": " << dsn.error().outer();
            EXPECT_EQ(dsn->envelope_url(), c.endpoint) << c.text;
        }
    }
    auto with_secret = parse_dsn("https://pub:sec@example.com/9");
    ASSERT_TRUE(with_secret.ok());
    EXPECT_EQ(with_secret->public_key, "pub");
    EXPECT_EQ(with_secret->secret_key, "sec");
}

TEST(Envelope, SerialisesHeaderItemsAndReadsBack) {
    Event event;
    event.event_id = fixed_id();
    event.message = "line one\nline two";  // a line feed inside the payload must not split the item
    event.tags["tier"] = "B";
    const std::string dump("MDMP\n\0\xff", 7);
    const Envelope envelope = Envelope::from_event(event, {{"minidump.dmp", dump, "event.minidump", std::nullopt}},
                                                   util::Json{{"name", "corvane.native"}});
    const std::string bytes = envelope.serialize();
    EXPECT_TRUE(bytes.starts_with(R"({"event_id":"0123456789abcdef0123456789abcdef","sdk":{"name":"corvane.native"}})"
                                  "\n"));
    EXPECT_EQ(bytes.find("\"dsn\""), std::string::npos);
    EXPECT_EQ(bytes.find("sent_at"), std::string::npos);

    auto parsed = parse_envelope(bytes);
    ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
    EXPECT_EQ(parsed->event_id, fixed_id());
    ASSERT_EQ(parsed->items.size(), 2u);
    EXPECT_EQ(parsed->items[0].header["type"], "event");
    auto payload = util::parse_strict(parsed->items[0].payload);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ((*payload)["message"], "line one\nline two");
    EXPECT_EQ((*payload)["tags"]["tier"], "B");
    EXPECT_EQ(parsed->items[1].header["attachment_type"], "event.minidump");
    EXPECT_EQ(parsed->items[1].payload, dump);
}

TEST(Client, FillsTheEventAppliesScopeAndScrubsBeforeStoring) {
    ScratchDir dir;
    Client client(default_options(dir.path()));
    Scope scope;
    scope.set_tag("tier", "A");
    scope.set_tag("engine", "whisper/base");
    scope.add_breadcrumb(util::Json{{"message", "opened /home/alice/notes"}}, 100);
    Event event;
    event.user = util::Json{{"id", "alice"}};
    event.message = "failed to open /home/alice/secret.txt";
    event.tags["transcript_len"] = "42";
    const auto id = client.capture_event(event, scope);
    ASSERT_TRUE(id.has_value());

    const auto files = transport::list_envelopes(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].filename().string().find(id->hyphenated()), std::string::npos);
    auto envelope = parse_envelope(*ScratchDir::read(files[0]));
    ASSERT_TRUE(envelope.ok());
    auto json = util::parse_strict(envelope->items[0].payload);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ((*json)["release"], "corvane@0.1.0");
    EXPECT_EQ((*json)["message"], "failed to open /home/<user>/secret.txt");
    EXPECT_EQ((*json)["tags"], (util::Json{{"engine", "whisper/base"}, {"tier", "A"}}));
    EXPECT_FALSE(json->contains("user"));
    EXPECT_FALSE(json->contains("breadcrumbs"));
    EXPECT_TRUE((*json)["contexts"].contains("os"));

    client.close(milliseconds(10));
    EXPECT_FALSE(client.capture_event(Event{}, scope).has_value());
    EXPECT_EQ(transport::list_envelopes(dir.path()).size(), 1u);
}

TEST(Client, BacktraceTextBecomesFramesOutermostFirst) {
    const std::string text =
        "   0: corvane::engines::load()\n"
        "        at /home/bob/src/engines.cpp:120\n"
        "   1: start_thread (0x7f00aa10)\n"
        "   2: ??\n";
    const Stacktrace trace = parse_backtrace(text);
    ASSERT_EQ(trace.frames.size(), 3u);
    EXPECT_FALSE(trace.frames[0].function.has_value());
    EXPECT_EQ(trace.frames[1].function, "start_thread");
    EXPECT_EQ(trace.frames[1].instruction_addr, 0x7f00aa10u);
    EXPECT_EQ(trace.frames[2].function, "corvane::engines::load()");
    EXPECT_EQ(trace.frames[2].abs_path, "/home/bob/src/engines.cpp");
    EXPECT_EQ(trace.frames[2].filename, "engines.cpp");
    EXPECT_EQ(trace.frames[2].lineno, 120u);
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t chunk = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 2]);
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

// Stores through a DiskTransport and keeps what it was given, for the manifest.
class RecordingTransport : public Transport {
public:
    explicit RecordingTransport(fs::path dir) : disk_(std::move(dir)) {}
    void send_envelope(Envelope envelope) override {
        sent.push_back(envelope);
        disk_.send_envelope(std::move(envelope));
    }
    bool flush(milliseconds) override { return true; }
    bool shutdown(milliseconds) override { return true; }
    std::vector<Envelope> sent;

private:
    transport::DiskTransport disk_;
};

TEST(EnvelopeReadBack, AnIndependentParserFindsTheSameItems) {
    ScratchDir dir;
    auto recorder = std::make_shared<RecordingTransport>(dir.path());
    auto options = default_options(dir.path());
    options.transport = recorder;
    Client client(options);
    Scope scope;
    scope.set_tag("tier", "B");
    scope.set_tag("engine", "whisper/base");

    client.capture_event(event_from_fault("pipeline", "state \"idle\" expected — got \xe2\x80\x9crecording\xe2\x80\x9d",
                                          "   0: corvane::pipeline::run()\n        at /home/dev/src/pipeline.cpp:42\n"),
                         scope);
    std::string dump = "MDMP\x93\xa7";
    dump += std::string("\0\n\n\r\xff", 5) + std::string(3000, '\x01') + "\n";
    client.capture_event(Event{}, scope, {{"minidump.dmp", dump, "event.minidump", std::nullopt}});
    Event webview;
    webview.exception.push_back({"WebviewCrash", "x is undefined", std::nullopt, Mechanism{"webview", false}, {}, {}});
    webview.extra["stack"] = "";
    client.capture_event(webview, scope);
    ASSERT_EQ(recorder->sent.size(), 3u);

    util::Json manifest{{"envelopes", util::Json::array()}};
    const auto files = transport::list_envelopes(dir.path());
    ASSERT_EQ(files.size(), 3u);
    for (const Envelope& envelope : recorder->sent) {
        util::Json entry{{"event_id", envelope.event_id->simple()}, {"items", util::Json::array()}};
        for (const auto& file : files) {
            if (file.filename().string().find(envelope.event_id->hyphenated()) != std::string::npos) {
                entry["file"] = file.filename().string();
            }
        }
        for (const EnvelopeItem& item : envelope.items) {
            util::Json want{
                {"type", item.header["type"]}, {"length", item.payload.size()}, {"base64", base64(item.payload)}};
            if (item.header.contains("filename")) {
                want["filename"] = item.header["filename"];
                want["attachment_type"] = item.header["attachment_type"];
            }
            entry["items"].push_back(want);
        }
        manifest["envelopes"].push_back(entry);
    }
    dir.write("manifest.json", manifest.dump());

    const fs::path reader_dir = fs::path(CORVANE_SOURCE_DIR) / "tests" / "node";
    ASSERT_TRUE(fs::exists(reader_dir / "node_modules" / "@sentry" / "core" / "package.json"))
        << "the envelope reader's npm packages are not installed in " << reader_dir.string()
        << ": scripts/setup (or scripts/build) installs them";
    const std::string command = fmt::format("cd '{}' && CORVANE_ENVELOPE_DIR='{}' node --test envelope.test.mjs",
                                            reader_dir.string(), dir.path().string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

[[noreturn]] __attribute__((noinline)) void fail_deep_inside() {
    throw util::ProgrammingError("invariant broken in test");
}

TEST(ProgrammingErrors, OneOnAWorkerThreadLeavesExactlyOneReportWithItsStack) {
    ScratchDir crashes;
    const fs::path pending = crashes / "pending";
    {
        ClientGuard guard = init_sentry_at(pending);
        ASSERT_TRUE(util::spawn("doomed-worker", [] { fail_deep_inside(); }).ok());
        ASSERT_TRUE(util::wait_idle(steady_clock::now() + seconds(30)));
    }
    util::set_fault_hook(nullptr);
    // The next launch finds it and asks about it.
    EXPECT_EQ(consent::next_action(crashes.path()), (consent::ConsentAction{consent::ConsentAction::Kind::Prompt, 1}));
    const auto files = transport::list_envelopes(pending);
    ASSERT_EQ(files.size(), 1u);
    auto envelope = parse_envelope(*ScratchDir::read(files[0]));
    ASSERT_TRUE(envelope.ok());
    auto json = util::parse_strict(envelope->items[0].payload);
    ASSERT_TRUE(json.ok());
    const auto& exception = (*json)["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "ProgrammingError");
    EXPECT_EQ(exception["value"], "invariant broken in test");
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_NE(exception["stacktrace"].dump().find("fail_deep_inside"), std::string::npos);
    EXPECT_EQ((*json)["threads"]["values"][0]["name"], "doomed-worker");
    EXPECT_EQ((*json)["level"], "fatal");
}

TEST(ProgrammingErrors, TerminateWritesOneReportAndMarksItForTheNativeReporter) {
    ScratchDir dir;
    const fs::path pending = dir.path();
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this ScratchDir
    EXPECT_DEATH(
        {
            ClientGuard guard = init_sentry_at(pending);
            std::thread([] { throw std::runtime_error("escaped a plain thread"); }).join();
        },
        "");
    // The child cannot report the flag back; check it in a process of our own that sets it.
    const auto files = transport::list_envelopes(pending);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(ScratchDir::read(files[0])->find("escaped a plain thread"), std::string::npos);

    EXPECT_EXIT(
        {
            ClientGuard guard = init_sentry_at(dir / "second");
            std::set_terminate([] { std::_Exit(fatal_error_reported() ? 0 : 1); });
            // init_sentry_at's handler must run first; reinstall it in front of the probe above.
            util::install_terminate_handler();
            std::terminate();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::crashes
