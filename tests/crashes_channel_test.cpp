/*
 * Tests the crash channel between an app end and a reporter end made by make_channel. Tags from
 * send_tag and dump requests from request_dump are read back on the reporter end through receive,
 * which refuses messages whose sender pid does not match the one given. The helpers channel() and
 * next() wrap creation and receipt in EXPECT checks, so each test only states the message it
 * wants. The tests cover cut-down tags, closed ends, foreign senders, malformed packets, and the
 * wait a dump request makes for the reporter's acknowledgement.
 */
#include "crashes/channel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

using namespace corvane::crashes::channel;

namespace {

// Gives each test a fresh channel and records a failed creation as a test failure.
Channel channel() {
    auto made = make_channel();
    EXPECT_TRUE(made.ok());
    return std::move(made.value());
}

// Both ends live in this process, so the expected sender defaults to its own pid. The result is
// empty both when receive fails and when it reports the end of the stream.
std::optional<Message> next(const Channel& c, pid_t sender = ::getpid()) {
    auto got = receive(c.reporter.get(), sender);
    EXPECT_TRUE(got.ok()) << got.error().chain();
    return got.ok() ? std::move(got.value()) : std::nullopt;
}

TEST(CrashesChannel, TagsArriveIntactOrCutAtACharacterBoundary) {
    const std::string long_ascii(300, 'k');
    // 199 ASCII bytes then "é" (2 bytes): the cut at 200 must not split the character.
    const std::string split_char = std::string(199, 'v') + "\xC3\xA9" + "tail";
    // Each case pairs what is sent with what the reporter should see: an empty value survives, and
    // a 300-byte key and value each come back as their first 200 bytes.
    struct Case {
        std::string key, value, want_key, want_value;
    } cases[] = {
        {"tier", "B", "tier", "B"},
        {"engine", "", "engine", ""},
        {"engine", "whisper/ggml-large-v3-turbo", "engine", "whisper/ggml-large-v3-turbo"},
        {long_ascii, long_ascii, std::string(200, 'k'), std::string(200, 'k')},
        {"k", split_char, "k", std::string(199, 'v')},
    };
    // One channel serves every case, so each receive must return the message just sent, in order.
    Channel c = channel();
    for (const auto& tc : cases) {
        ASSERT_TRUE(send_tag(c.app.get(), tc.key, tc.value).ok());
        auto got = next(c);
        ASSERT_TRUE(got && std::holds_alternative<Tag>(*got));
        EXPECT_EQ(std::get<Tag>(*got).key, tc.want_key);
        EXPECT_EQ(std::get<Tag>(*got).value, tc.want_value);
    }
}

TEST(CrashesChannel, ClosedAppEndReadsAsTheEndAndASendToAGoneReporterFailsQuietly) {
    Channel c = channel();
    // Replacing the app end with an empty Fd closes it. receive then succeeds with no message,
    // which is how the end is told apart from a bad packet.
    c.app = Fd();
    auto got = receive(c.reporter.get(), ::getpid());
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());

    Channel d = channel();
    d.reporter = Fd();
    // Would kill the test with SIGPIPE if the sends did not suppress it.
    EXPECT_FALSE(send_tag(d.app.get(), "tier", "A").ok());
    const char context[16] = {};
    EXPECT_FALSE(request_dump(d.app.get(), context, sizeof(context), 1000));
}

TEST(CrashesChannel, MessagesFromAnotherProcessAreRefused) {
    Channel c = channel();
    ASSERT_TRUE(send_tag(c.app.get(), "tier", "A").ok());
    // The pid given differs from this process's pid, so receive reports an error instead of the
    // queued tag.
    auto got = receive(c.reporter.get(), ::getpid() + 1);
    EXPECT_FALSE(got.ok());
}

TEST(CrashesChannel, MalformedPacketsAreSkippedNotMisread) {
    Channel c = channel();
    const std::string packets[] = {
        std::string("\x07payload", 8),  // unknown kind
        std::string("\x01", 1),         // tag without key length
        std::string("\x01\x09"
                    "abc",
                    5),  // key longer than the packet
        std::string("\x02"
                    "context-without-fd",
                    19),  // dump request without its descriptor
    };
    for (const auto& packet : packets) {
        // Raw packets skip send_tag's encoding and must be written whole in one send.
        ASSERT_EQ(::send(c.app.get(), packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
        // Each malformed packet is consumed with an error, so the next receive reads the following
        // packet.
        EXPECT_FALSE(receive(c.reporter.get(), ::getpid()).ok()) << packet;
    }
    // The channel still works afterwards.
    ASSERT_TRUE(send_tag(c.app.get(), "tier", "C").ok());
    auto got = next(c);
    ASSERT_TRUE(got && std::holds_alternative<Tag>(*got));
}

TEST(CrashesChannel, DumpRequestCarriesTheContextAndWaitsForTheReporter) {
    Channel c = channel();
    // 3000 bytes of changing values, zeros included, so memcmp would catch truncation, reordering
    // or stopping at a NUL.
    std::string context(3000, '\0');
    for (std::size_t i = 0; i < context.size(); ++i) context[i] = static_cast<char>(i * 7);

    // request_dump blocks until the reporter answers, so it runs on another thread while this one
    // receives.
    auto answered = std::async(std::launch::async,
                               [&] { return request_dump(c.app.get(), context.data(), context.size(), 20'000); });
    auto got = next(c);
    ASSERT_TRUE(got && std::holds_alternative<DumpRequest>(*got));
    auto& request = std::get<DumpRequest>(*got);
    EXPECT_EQ(request.sender, ::getpid());
    ASSERT_EQ(request.context.size(), context.size());
    EXPECT_EQ(0, std::memcmp(request.context.data(), context.data(), context.size()));
    // The request is checked without waiting: while the reporter still holds request.ack, the app
    // side must not have returned.
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the app must wait while the reporter holds the request";
    request.ack = Fd();  // the reporter is done
    EXPECT_TRUE(answered.get());
}

TEST(CrashesChannel, DumpRequestGivesUpAfterItsTimeout) {
    Channel c = channel();
    const char context[8] = {};
    // Nobody receives within the timeout of 50, so the request returns false.
    EXPECT_FALSE(request_dump(c.app.get(), context, sizeof(context), 50));
    // The unanswered request is still queued; taking it releases its descriptor.
    EXPECT_TRUE(next(c).has_value());
}

}  // namespace
