#include "models.h"

#include "fakes/scratch_dir.h"
#include "fakes/scripted_http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

using corvane::models::DownloadOptions;
using corvane::models::ModelKind;
using corvane::models::ModelSpec;
using corvane::testing::ScratchDir;
using corvane::testing::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;
using Request = ScriptedHttpServer::Request;
namespace models = corvane::models;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

constexpr std::size_t MiB = 1 << 20;

std::string sha256_of(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

std::string pattern(std::size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::optional<std::uint64_t> range_start(const Request& request) {
    auto range = request.header("range");
    if (!range) return std::nullopt;
    return std::stoull(range->substr(std::string_view("bytes=").size()));
}

// A host that serves one file and honours open-ended ranges with 206.
Reply serve_ranges(const std::string& content, const Request& request) {
    const auto start = range_start(request);
    if (!start) return ScriptedHttpServer::reply(200, "OK", content);
    if (*start >= content.size()) return ScriptedHttpServer::reply(416, "Range Not Satisfiable", "");
    return ScriptedHttpServer::reply(
        206, "Partial Content", content.substr(*start),
        {{"Content-Range", fmt::format("bytes {}-{}/{}", *start, content.size() - 1, content.size())}});
}

using Call = std::pair<std::uint64_t, std::uint64_t>;

struct ProgressLog {
    std::vector<Call> calls;
    models::Progress callback() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }
};

class DownloadTest : public ::testing::Test {
protected:
    // A test entry of 3 MiB and a bit, so that a transfer spans several chunks.
    void use_content(std::string content, bool with_digest = true) {
        content_ = std::move(content);
        digest_ = with_digest ? sha256_of(content_) : "";
        spec_ = ModelSpec{"test-model",    "Test model",      "acct/repo/resolve/main/model.bin",
                          "sub/model.bin", digest_,           "",
                          content_.size(), ModelKind::Whisper};
    }
    void SetUp() override { use_content(pattern(3 * MiB + 12345)); }

    corvane::util::Result<fs::path> download(const ScriptedHttpServer& server,
                                             DownloadOptions options = DownloadOptions{}) {
        return models::download(server.base_url(), dir_.path(), spec_, progress_.callback(), options);
    }
    fs::path final_path() const { return dir_ / "sub" / "model.bin"; }
    fs::path part_path() const { return dir_ / "sub" / "model.bin.part"; }
    void put_partial(std::string_view bytes) const { dir_.write("sub/model.bin.part", bytes); }

    ScratchDir dir_;
    std::string content_;
    std::string digest_;
    ModelSpec spec_{};
    ProgressLog progress_;
};

TEST_F(DownloadTest, FreshDownloadStreamsInChunksAndRenamesAtTheEnd) {
    ScriptedHttpServer server([&](const Request& r) { return serve_ranges(content_, r); });
    auto result = download(server);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(*result, final_path());
    EXPECT_EQ(ScratchDir::read(final_path()), content_);
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_EQ(mode_of(final_path()), 0600u);
    EXPECT_EQ(mode_of(final_path().parent_path()), 0700u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/acct/repo/resolve/main/model.bin");
    EXPECT_FALSE(requests[0].header("range"));

    ASSERT_EQ(progress_.calls.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(progress_.calls[i].first, (i + 1) * MiB);
    EXPECT_EQ(progress_.calls.back().first, content_.size());
    for (const auto& call : progress_.calls) EXPECT_EQ(call.second, content_.size());
}

TEST_F(DownloadTest, ResumesAPartialFileWithARange) {
    put_partial(std::string_view(content_).substr(0, 100));
    ::chmod(part_path().c_str(), 0644);  // begun by an earlier version
    ScriptedHttpServer server([&](const Request& r) { return serve_ranges(content_, r); });
    auto result = download(server);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(ScratchDir::read(final_path()), content_);
    EXPECT_EQ(mode_of(final_path()), 0600u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("range"), "bytes=100-");
    ASSERT_FALSE(progress_.calls.empty());
    EXPECT_EQ(progress_.calls.front(), (Call{100 + MiB, content_.size()}));
}

TEST_F(DownloadTest, HostIgnoringTheRangeRestartsFromZero) {
    put_partial(std::string(100, 'x'));  // not a prefix of the file: must not survive
    ScriptedHttpServer server([&](const Request&) { return ScriptedHttpServer::reply(200, "OK", content_); });
    auto result = download(server);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(ScratchDir::read(final_path()), content_);
    EXPECT_EQ(server.requests()[0].header("range"), "bytes=100-");
    EXPECT_EQ(progress_.calls.front(), (Call{MiB, content_.size()}));
}

TEST_F(DownloadTest, RangeAnsweredAtAnotherOffsetRestartsWithoutARange) {
    put_partial(std::string(100, 'x'));
    ScriptedHttpServer server([&](const Request& r) {
        if (range_start(r)) {
            return ScriptedHttpServer::reply(
                206, "Partial Content", content_,
                {{"Content-Range", fmt::format("bytes 0-{}/{}", content_.size() - 1, content_.size())}});
        }
        return ScriptedHttpServer::reply(200, "OK", content_);
    });
    auto result = download(server);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(ScratchDir::read(final_path()), content_);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].header("range"));
    EXPECT_FALSE(requests[1].header("range"));
}

TEST_F(DownloadTest, ShortBodyKeepsWhatArrivedAndTheNextCallResumes) {
    const std::size_t cut = MiB + 5000;  // more than one chunk, not a whole number of chunks
    struct Case {
        const char* name;
        bool announce_length;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"closed before the announced length", true, std::nullopt},
        {"body without a length ends early", false,
         fmt::format("download interrupted at {}/{} bytes — retry to resume", cut, content_.size())},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "sub");
        int calls = 0;
        ScriptedHttpServer server([&](const Request& r) {
            if (calls++ > 0) return serve_ranges(content_, r);
            return ScriptedHttpServer::reply(200, "OK", content_.substr(0, cut), {},
                                             c.announce_length ? std::optional(content_.size()) : std::nullopt);
        });
        auto first = download(server);
        ASSERT_FALSE(first) << c.name;
        if (c.message) {
            EXPECT_EQ(first.error().outer(), *c.message) << c.name;
        }
        EXPECT_EQ(fs::file_size(part_path()), cut) << c.name;
        EXPECT_FALSE(fs::exists(final_path()));

        auto second = download(server);
        ASSERT_TRUE(second) << c.name << ": " << second.error().chain();
        EXPECT_EQ(ScratchDir::read(final_path()), content_) << c.name;
        EXPECT_EQ(server.requests().back().header("range"), fmt::format("bytes={}-", cut)) << c.name;
    }
}

TEST_F(DownloadTest, StalledTransfersTimeOutAndKeepTheirBytes) {
    const std::size_t cut = 70000;
    ScriptedHttpServer body_stall([&](const Request&) {
        Reply reply = ScriptedHttpServer::reply(200, "OK", content_.substr(0, cut), {}, content_.size());
        reply.stall = true;
        return reply;
    });
    auto stalled = download(body_stall, DownloadOptions{std::chrono::milliseconds(300)});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().outer(), "error reading response body: operation timed out");
    EXPECT_EQ(fs::file_size(part_path()), cut);

    ScriptedHttpServer head_stall([&](const Request&) {
        Reply reply;
        reply.stall_head = true;
        return reply;
    });
    auto silent = download(head_stall, DownloadOptions{std::chrono::milliseconds(300)});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().outer(),
              fmt::format("error sending request for url ({}/acct/repo/resolve/main/model.bin): operation timed out",
                          head_stall.base_url()));
    EXPECT_EQ(fs::file_size(part_path()), cut) << "nothing was written";
}

TEST_F(DownloadTest, ErrorStatusNamesNumberReasonAndUrlAndLeavesThePartial) {
    put_partial("0123456789");
    struct Case {
        int status;
        const char* server_reason;
        const char* reason;
    };
    const Case cases[] = {{404, "Nope", "Not Found"},
                          {416, "Range Not Satisfiable", "Range Not Satisfiable"},
                          {500, "Oops", "Internal Server Error"},
                          {302, "Found", "Found"}};
    for (const auto& c : cases) {
        ScriptedHttpServer server(
            [&](const Request&) { return ScriptedHttpServer::reply(c.status, c.server_reason, "error page"); });
        auto result = download(server);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().outer(),
                  fmt::format("download failed: HTTP {} {} for {}/acct/repo/resolve/main/model.bin", c.status, c.reason,
                              server.base_url()));
        EXPECT_EQ(ScratchDir::read(part_path()), "0123456789");
    }
    EXPECT_TRUE(progress_.calls.empty());
}

TEST_F(DownloadTest, ChecksumMismatchDeletesThePartialSoTheNextCallStartsOver) {
    std::string corrupt = content_;
    corrupt[corrupt.size() / 2] ^= 1;
    int calls = 0;
    ScriptedHttpServer server([&](const Request& r) { return serve_ranges(calls++ == 0 ? corrupt : content_, r); });
    auto first = download(server);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().outer(),
              fmt::format("checksum mismatch for {}: expected {}, got {} — deleting corrupt file", part_path().string(),
                          digest_, sha256_of(corrupt)));
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_FALSE(fs::exists(final_path()));

    ASSERT_TRUE(download(server));
    EXPECT_FALSE(server.requests().back().header("range"));
    EXPECT_EQ(ScratchDir::read(final_path()), content_);
}

TEST_F(DownloadTest, CompletePartialIsVerifiedWithoutARequest) {
    put_partial(content_);
    ScriptedHttpServer server([&](const Request& r) { return serve_ranges(content_, r); });
    auto result = download(server);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(ScratchDir::read(final_path()), content_);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(progress_.calls.empty());

    fs::remove(final_path());
    std::string corrupt = content_;
    corrupt[0] ^= 1;
    put_partial(corrupt);
    auto mismatch = download(server);
    ASSERT_FALSE(mismatch);
    EXPECT_NE(mismatch.error().outer().find("checksum mismatch"), std::string::npos);
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, PartialLongerThanTheFileStartsOver) {
    put_partial(content_ + "trailing junk");
    ScriptedHttpServer server([&](const Request& r) { return serve_ranges(content_, r); });
    ASSERT_TRUE(download(server));
    EXPECT_FALSE(server.requests()[0].header("range"));
    EXPECT_EQ(ScratchDir::read(final_path()), content_);
}

TEST_F(DownloadTest, BodyLongerThanTheCatalogueSizeFailsAndDeletesThePartial) {
    use_content(pattern(9384), /*with_digest=*/false);  // like the tokens file: size check only
    ScriptedHttpServer server([&](const Request&) { return ScriptedHttpServer::reply(200, "OK", content_ + "more"); });
    auto result = download(server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outer(),
              fmt::format("download failed: {}/acct/repo/resolve/main/model.bin sent more than the expected 9384 bytes",
                          server.base_url()));
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(DownloadTest, EmptyDigestIsCheckedOnSizeAlone) {
    use_content(pattern(9384), /*with_digest=*/false);
    ScriptedHttpServer server([&](const Request& r) { return serve_ranges(content_, r); });
    ASSERT_TRUE(download(server));
    EXPECT_EQ(ScratchDir::read(final_path()), content_);
    EXPECT_EQ(progress_.calls, (std::vector<Call>{{9384, 9384}}));
}

TEST_F(DownloadTest, PresentModelReturnsAtOnce) {
    dir_.write("sub/model.bin", content_);
    put_partial("stale");
    ScriptedHttpServer server([&](const Request& r) { return serve_ranges(content_, r); });
    auto result = download(server);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, final_path());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(progress_.calls.empty());
    EXPECT_EQ(ScratchDir::read(part_path()), "stale");
}

TEST_F(DownloadTest, ParakeetEncoderIsFetchedUntilAllFourFilesArePresent) {
    const ModelSpec& encoder = *models::spec(models::PARAKEET_ID);
    const auto place = [&](const ModelSpec& s) {
        dir_.write(std::string(s.file), "");
        fs::resize_file(dir_ / s.file, s.size);
    };
    place(encoder);
    place(models::PARAKEET_COMPANIONS[0]);
    place(models::PARAKEET_COMPANIONS[1]);
    ScriptedHttpServer server([&](const Request&) { return ScriptedHttpServer::reply(404, "Not Found", ""); });
    auto fetched = models::download(server.base_url(), dir_.path(), encoder, nullptr);
    ASSERT_FALSE(fetched) << "tokens.txt is missing, so the encoder is fetched again";
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target,
              "/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/resolve/main/encoder.int8.onnx");

    place(models::PARAKEET_COMPANIONS[2]);
    auto present = models::download(server.base_url(), dir_.path(), encoder, nullptr);
    ASSERT_TRUE(present);
    EXPECT_EQ(*present, dir_ / "parakeet" / "encoder.int8.onnx");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToAllowedUrls) {
    ScriptedHttpServer server([&](const Request& r) {
        if (r.target == "/acct/repo/resolve/main/model.bin") {
            return ScriptedHttpServer::reply(302, "Found", "moved", {{"Location", "/cdn/blob?sig=1"}});
        }
        if (r.target == "/cdn/blob?sig=1") return serve_ranges(content_, r);
        if (r.target == "/denied/acct/repo/resolve/main/model.bin") {
            return ScriptedHttpServer::reply(302, "Found", "", {{"Location", "/cdn/blob?sig=secret"}});
        }
        if (r.target == "/cdn/blob?sig=secret") return ScriptedHttpServer::reply(403, "Forbidden", "expired");
        return ScriptedHttpServer::reply(307, "Temporary Redirect", "",
                                         {{"Location", "http://example.com/plain/model.bin"}});
    });
    auto result = download(server);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(ScratchDir::read(final_path()), content_);
    EXPECT_EQ(server.requests().back().target, "/cdn/blob?sig=1");

    fs::remove(final_path());
    auto denied = models::download(server.base_url() + "/denied", dir_.path(), spec_, nullptr);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().outer(),
              fmt::format("download failed: HTTP 403 Forbidden for {}/denied/acct/repo/resolve/main/model.bin",
                          server.base_url()))
        << "the message names the download URL, never the signed address it was redirected to";

    auto insecure = models::download(server.base_url() + "/elsewhere", dir_.path(), spec_, nullptr);
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().outer(),
              "refusing to download http://example.com/plain/model.bin: only https URLs are allowed");
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST_F(DownloadTest, ProxyTunnelAnswerDoesNotCountAsTheResponse) {
    put_partial(std::string_view(content_).substr(0, 100));
    // The proxy opens the tunnel, then hangs up before any TLS: the download fails, and the
    // partial file must not have been touched by the proxy's "200".
    ScriptedHttpServer proxy(
        [&](const Request&) { return ScriptedHttpServer::reply(200, "Connection established", "", {}, std::nullopt); });
    const ScopedEnv https_lower("https_proxy", proxy.base_url().c_str());
    const ScopedEnv https_upper("HTTPS_PROXY", proxy.base_url().c_str());
    const ScopedEnv no_lower("no_proxy", nullptr);
    const ScopedEnv no_upper("NO_PROXY", nullptr);
    auto result = models::download("https://127.0.0.1:9", dir_.path(), spec_, progress_.callback());
    ASSERT_FALSE(result);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_EQ(ScratchDir::read(part_path()), content_.substr(0, 100));
}

TEST_F(DownloadTest, PlainHttpIsRefusedBeyondLoopback) {
    for (std::string_view base : {"http://example.com", "ftp://127.0.0.1", "file:///tmp", "not a url"}) {
        auto result = models::download(base, dir_.path(), spec_, nullptr);
        ASSERT_FALSE(result) << base;
    }
    EXPECT_FALSE(fs::exists(part_path()));
}

TEST_F(DownloadTest, FolderThatCannotBeCreatedFailsBeforeAnyRequest) {
    dir_.write("sub", "a file where the folder must be");
    ScriptedHttpServer server([&](const Request& r) { return serve_ranges(content_, r); });
    auto result = download(server);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().outer().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST(DownloadNames, UrlAndPartialPath) {
    for (std::string_view base : {"https://host.example", "https://host.example/", "https://host.example//"}) {
        EXPECT_EQ(models::download_url(base, "a/b/resolve/main/f.bin"), "https://host.example/a/b/resolve/main/f.bin");
    }
    EXPECT_EQ(models::partial_path("/m/ggml-tiny.bin"), fs::path("/m/ggml-tiny.bin.part"));
    EXPECT_EQ(models::partial_path("/m/parakeet/tokens.txt"), fs::path("/m/parakeet/tokens.txt.part"));
    EXPECT_EQ(models::partial_path("/m/model"), fs::path("/m/model.bin.part"));
}

TEST(VerifySha256, ComparesHexIgnoringCase) {
    ScratchDir dir;
    const auto file = dir.write("f.bin", "hello");
    const std::string digest = sha256_of("hello");
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    EXPECT_TRUE(models::verify_sha256(file, digest));
    EXPECT_TRUE(models::verify_sha256(file, upper));
    EXPECT_TRUE(models::verify_sha256(dir / "missing", "")) << "an empty digest never opens the file";
    EXPECT_FALSE(models::verify_sha256(dir / "missing", digest));
    EXPECT_FALSE(models::verify_sha256(file, digest.substr(1)));
    EXPECT_FALSE(models::verify_sha256(file, digest + "0"));
    EXPECT_EQ(models::sha256_hex(dir.write("empty", "")).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- checking a model file before it is loaded ----------------------------------------------

// Replaces the file's bytes with others of the same size and keeps its modification time, as a
// change that the remembered check cannot see.
void swap_bytes_keeping_time(const fs::path& file, std::string bytes) {
    const auto time = fs::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    fs::last_write_time(file, time);
}

TEST_F(DownloadTest, AFileIsCheckedAgainstItsDigestOnceUntilItChanges) {
    const std::string damaged_message =
        "model test-model is damaged: sub/model.bin does not match the catalogue's checksum — delete it and download "
        "it again in Settings → Engines & Models";
    dir_.write("sub/model.bin", content_);
    ASSERT_TRUE(models::verify_once(dir_.path(), spec_));
    ASSERT_TRUE(fs::exists(dir_ / "checksums.json"));

    // Same size, same time: the remembered digest is used, the file is not read again.
    std::string other = content_;
    other[100] ^= 1;
    swap_bytes_keeping_time(final_path(), other);
    EXPECT_TRUE(models::verify_once(dir_.path(), spec_));

    // A new modification time: read again, and the damage is found.
    fs::last_write_time(final_path(), fs::last_write_time(final_path()) + std::chrono::seconds(1));
    auto refused = models::verify_once(dir_.path(), spec_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), damaged_message);
    // ...and remembered: the same file is refused without a second reading.
    swap_bytes_keeping_time(final_path(), content_);
    refused = models::verify_once(dir_.path(), spec_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), damaged_message);

    // A record file that is not valid remembers nothing: the file is read again (and is whole now).
    dir_.write("checksums.json", "{not json");
    EXPECT_TRUE(models::verify_once(dir_.path(), spec_));

    // A missing file is an error of its own; an entry without a digest is never read.
    fs::remove(final_path());
    refused = models::verify_once(dir_.path(), spec_);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().chain().find("cannot read model.bin"), std::string::npos) << refused.error().chain();
    use_content(content_, false);
    EXPECT_TRUE(models::verify_once(dir_.path(), spec_));
}

TEST_F(DownloadTest, AFinishedDownloadIsRememberedAsChecked) {
    ScriptedHttpServer server([&](const Request& r) { return serve_ranges(content_, r); });
    ASSERT_TRUE(download(server));
    std::string other = content_;
    other[7] ^= 1;
    swap_bytes_keeping_time(final_path(), other);
    EXPECT_TRUE(models::verify_once(dir_.path(), spec_)) << "the download's check counts as the first one";
}

// A file changed while its digest was computed: the digest found is not remembered for the
// stamp the file had before (the next check reads it again).
TEST_F(DownloadTest, AFileChangedWhileItIsReadIsNotRememberedAsChecked) {
    dir_.write("sub/model.bin", content_);
    auto changing_while_read = [&](const fs::path& path) {
        auto digest = models::sha256_hex(path);
        std::ofstream(path, std::ios::binary | std::ios::app) << "appended while read";
        return digest;
    };
    ASSERT_TRUE(models::verify_once_with(dir_.path(), spec_, changing_while_read));
    EXPECT_FALSE(fs::exists(dir_ / "checksums.json"));

    dir_.write("sub/model.bin", content_);
    ASSERT_TRUE(models::verify_once_with(dir_.path(), spec_, models::sha256_hex));
    EXPECT_TRUE(fs::exists(dir_ / "checksums.json"));
}

// A long reading of one file does not hold up the check of another.
TEST_F(DownloadTest, AFileBeingReadDoesNotHoldUpOtherChecks) {
    dir_.write("sub/model.bin", content_);
    const std::string other_digest = sha256_of("other");
    const ModelSpec other{"other-model",     "Other", "acct/repo/other.bin", "other.bin", other_digest, "", 5,
                          ModelKind::Whisper};
    dir_.write("other.bin", "other");

    std::promise<void> reading;
    std::promise<void> finish_reading;
    auto slow = [&](const fs::path& path) {
        reading.set_value();
        finish_reading.get_future().wait();
        return models::sha256_hex(path);
    };
    auto first = std::async(std::launch::async, [&] { return models::verify_once_with(dir_.path(), spec_, slow); });
    reading.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return models::verify_once(dir_.path(), other); });
    const bool second_done = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    finish_reading.set_value();
    EXPECT_TRUE(second_done) << "the second check waited for the first file's reading";
    const auto second_result = second.get();
    EXPECT_TRUE(second_result) << second_result.error().chain();
    EXPECT_TRUE(first.get());
}

TEST(DownloadFailureInWords, OneSentencePerCause) {
    using corvane::util::Error;
    struct Case {
        Error error;
        const char* words;
    };
    const Case cases[] = {
        {Error("error sending request for url (https://h.example/a/b.bin): Could not resolve host: h.example"),
         "The model host could not be reached — check the network connection and try again."},
        {Error("download failed: HTTP 403 Forbidden for https://h.example/a/b.bin"),
         "The model host refused the download (HTTP 403 Forbidden) — try again later."},
        {Error("error reading response body: operation timed out"),
         "The connection broke off before the download finished — try again; it goes on where it stopped."},
        {Error("download interrupted at 10/20 bytes — retry to resume"),
         "The connection broke off before the download finished — try again; it goes on where it stopped."},
        {Error("checksum mismatch for /m/ggml-tiny.bin.part: expected 00, got 11 — deleting corrupt file"),
         "The file arrived damaged and was not kept — try again."},
        {Error("download failed: https://h.example/t.txt sent more than the expected 9 bytes"),
         "The file arrived damaged and was not kept — try again."},
        {Error("No space left on device"),
         "The disk is full — free some space and try again; the download goes on where it stopped."},
        {Error("Permission denied"),
         "The download failed (Permission denied) — the log in the logs folder (About) has the details."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.chain());
        EXPECT_EQ(models::download_failure_in_words(c.error), c.words);
    }
}

// The messages the download writes are the ones the sentences are chosen by.
TEST_F(DownloadTest, RealFailuresReadAsTheirCause) {
    std::string corrupt = content_;
    corrupt[3] ^= 1;
    ScriptedHttpServer damaged([&](const Request& r) { return serve_ranges(corrupt, r); });
    auto failed = download(damaged);
    ASSERT_FALSE(failed);
    EXPECT_EQ(models::download_failure_in_words(failed.error()),
              "The file arrived damaged and was not kept — try again.");

    ScriptedHttpServer refusing([](const Request&) { return ScriptedHttpServer::reply(404, "Nope", ""); });
    failed = download(refusing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(models::download_failure_in_words(failed.error()),
              "The model host refused the download (HTTP 404 Not Found) — try again later.");

    failed = models::download("http://127.0.0.1:1", dir_.path(), spec_, progress_.callback());
    ASSERT_FALSE(failed);
    EXPECT_EQ(models::download_failure_in_words(failed.error()),
              "The model host could not be reached — check the network connection and try again.");
}

}  // namespace
