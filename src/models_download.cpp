/*
 * Downloads one catalogue file with libcurl into a partial file beside its final name, resuming
 * with a byte range, then checks its SHA-256 with OpenSSL and renames it. download picks the
 * resume offset, and fetch runs one Transfer per HTTP request, following redirects itself and
 * restarting once from 0. Inside a Transfer, libcurl's header, body and tick callbacks drive
 * header_line, head_complete, body and flush, and finish maps what they recorded to an outcome.
 * Every error begins with one of the fixed prefixes below, which download_failure_in_words matches
 * to pick a sentence for the user.
 */
#include "models.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "util/fs.h"
#include "util/text.h"

namespace corvane::models {
namespace {

using Clock = std::chrono::steady_clock;

// fetch allows this many redirects per download; the eleventh fails.
constexpr int MAX_REDIRECTS = 10;
// Read size used by sha256_hex.
constexpr std::size_t DIGEST_READ_CHUNK = 8192;

// The beginnings of the messages below, by which `download_failure_in_words` knows the cause.
constexpr std::string_view SEND_FAILED = "error sending request for url";
constexpr std::string_view HTTP_FAILED = "download failed: HTTP ";
constexpr std::string_view BODY_FAILED = "error reading response body";
constexpr std::string_view INTERRUPTED = "download interrupted at";
constexpr std::string_view CHECKSUM_MISMATCH = "checksum mismatch for";
// This text sits in the middle of its message rather than at the start, so
// download_failure_in_words searches the whole chain for it instead of testing the beginning.
constexpr std::string_view TOO_LONG = "sent more than the expected";
constexpr std::string_view UNEXPECTED_RANGE = "download failed: unexpected Content-Range";

// The message is the errno text, for example "No space left on device" for ENOSPC, which
// download_failure_in_words looks for.
util::Error os_error(int err) { return util::Error(std::generic_category().message(err)); }

// Used only in the HTTP failure message: a 404 gives "download failed: HTTP 404 Not Found for …",
// and an unlisted code gets the placeholder.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

// However many threads start downloads, the global libcurl setup runs once per process.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Tells run which protocol to allow and whether to bypass any proxy for this request.
struct UrlCheck {
    bool plain_http = false;
};

// Model files travel over https only; plain http is accepted for the loopback host alone.
util::Result<UrlCheck> check_url(const std::string& url) {
    // The unique_ptr frees the parsed handle on every return path.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return util::Error(fmt::format("invalid download URL {}", url));
    }
    // Yields an empty string when curl has no value for the part, which then matches neither check
    // below.
    auto part = [&](CURLUPart which) {
        char* value = nullptr;
        std::string out;
        if (curl_url_get(handle.get(), which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
        curl_free(value);
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    const std::string host = part(CURLUPART_HOST);
    // Any other scheme, or http to a host other than the two loopback names, is refused.
    if (scheme == "https") return UrlCheck{false};
    if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return UrlCheck{true};
    return util::Error(fmt::format("refusing to download {}: only https URLs are allowed", url));
}

// Header lines arrive with their CRLF ending still attached.
std::string_view trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Accepts digits only, with no sign or spaces, and returns nullopt before value * 10 + digit could
// pass UINT64_MAX.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The first byte position of a "bytes first-last/length" Content-Range.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
    value = trim_spaces(value);
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_u64(trim_spaces(value.substr(0, dash)));
}

// One HTTP exchange: a GET (with a Range from `offset` when it is not 0), its head judged when it
// is complete, its body streamed through one buffer into the partial file. Messages name the
// model's download URL, never the address a redirect led to (often signed, and meaningless to
// the user).
class Transfer {
public:
    // Done means the body is on disk; Redirect means redirect_url holds the next address; Restart
    // means a 206 began at a different byte.
    enum class Outcome { Done, Redirect, Restart };

    // Holds only references; fetch's locals outlive each Transfer. The buffer is shared by every
    // Transfer of one fetch, and buffered_ starts at 0 each time.
    Transfer(const std::string& download_url, const std::string& url, const UrlCheck& check,
             const std::filesystem::path& part, std::uint64_t offset, const ModelSpec& spec, const Progress& progress,
             const DownloadOptions& options, std::vector<char>& buffer)
        : download_url_(download_url),
          url_(url),
          check_(check),
          part_(part),
          offset_(offset),
          spec_(spec),
          progress_(progress),
          timeout_(options.timeout),
          buffer_(buffer) {}

    util::Result<Outcome> run();
    const std::string& redirect_url() const { return redirect_url_; }
    const std::string& content_range() const { return content_range_; }

private:
    // Head lasts until a final response head is judged; Body writes to the partial file; Discard
    // swallows the body of a redirect.
    enum class Phase { Head, Body, Discard };

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    bool header_line(std::string_view line);
    bool head_complete();
    bool body(const char* data, std::size_t size);
    util::Result<void> open_partial();
    util::Result<void> flush();
    util::Result<Outcome> finish(CURLcode code, CURL* curl, const char* error_buffer);

    const std::string& download_url_;
    const std::string& url_;
    const UrlCheck& check_;
    const std::filesystem::path& part_;
    std::uint64_t offset_;
    const ModelSpec& spec_;
    const Progress& progress_;
    std::chrono::milliseconds timeout_;
    std::vector<char>& buffer_;

    // Describes the current response head; header_line clears it at every status line.
    Phase phase_ = Phase::Head;
    long status_ = 0;
    std::optional<std::uint64_t> content_length_;
    std::string content_range_;
    bool has_location_ = false;
    std::string redirect_url_;

    util::UniqueFd file_;
    // buffered_ counts bytes held in buffer_ but not yet written; written_ counts bytes in the
    // file from its start, so it begins at offset_.
    std::size_t buffered_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t total_ = 0;

    // Refreshed by the header and body callbacks; on_tick measures inactivity from it.
    Clock::time_point last_activity_ = Clock::now();
    bool timed_out_ = false;
    bool restart_ = false;
    bool too_long_ = false;
    std::optional<util::Error> failure_;
};

// Returning anything other than size * count makes libcurl abort the transfer; finish then reads
// restart_ or failure_ to learn why.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity_ = Clock::now();
    return t->header_line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity_ = Clock::now();
    return t->body(data, size * count) ? size * count : 0;
}

// libcurl calls this even while no data arrives, which makes it an inactivity timer; a non-zero
// return aborts the transfer, and finish reports "operation timed out".
int Transfer::on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (Clock::now() - t->last_activity_ > t->timeout_) {
        t->timed_out_ = true;
        return 1;
    }
    return 0;
}

// libcurl passes every header line of every response, interim and redirect ones included, ending
// each head with an empty line.
bool Transfer::header_line(std::string_view raw) {
    const std::string_view line = trim_line(raw);
    if (line.starts_with("HTTP/")) {
        // A new response head (after an interim 1xx one, or the first).
        const auto space = line.find(' ');
        // "HTTP/1.1 206 Partial Content" and "HTTP/2 200" both give the three digits after the
        // first space. A line without a space gives 0, which head_complete rejects.
        status_ = space == std::string_view::npos
                      ? 0
                      : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        content_length_.reset();
        content_range_.clear();
        has_location_ = false;
        return true;
    }
    if (line.empty()) return head_complete();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const auto name = line.substr(0, colon);
    const auto value = trim_spaces(line.substr(colon + 1));
    if (util::equals_ignoring_ascii_case(name, "content-length")) {
        content_length_ = parse_u64(value);
    } else if (util::equals_ignoring_ascii_case(name, "content-range")) {
        content_range_ = std::string(value);
    } else if (util::equals_ignoring_ascii_case(name, "location")) {
        // Only its presence is noted; finish asks curl for the redirect target.
        has_location_ = true;
    }
    return true;
}

bool Transfer::head_complete() {
    // An interim head; the real one follows.
    if (status_ >= 100 && status_ < 200) return true;
    // A redirect status without Location, and 304, fall through to the failure below.
    if (has_location_ && (status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308)) {
        phase_ = Phase::Discard;
        return true;
    }
    if (status_ < 200 || status_ > 299) {
        failure_ =
            util::Error(fmt::format("{}{} {} for {}", HTTP_FAILED, status_, reason_phrase(status_), download_url_));
        return false;
    }
    // A 206 counts only if it starts exactly at offset_; any other start sets restart_ and aborts.
    if (status_ == 206) {
        if (content_range_start(content_range_) != offset_) {
            restart_ = true;
            return false;
        }
    } else {
        // A 200 answer, even to a Range request, carries the whole file, so writing restarts at
        // byte 0 and open_partial truncates to 0.
        offset_ = 0;  // the whole file is coming
    }
    // For a catalogue size of 0 resumed from 1000 with Content-Length 4000, total_ is 5000. A
    // known catalogue size is used as it stands.
    total_ = spec_.size > 0 ? spec_.size : offset_ + content_length_.value_or(0);
    // The file is opened only once a head has been accepted, so redirects and refused answers
    // never touch the partial file.
    if (auto opened = open_partial(); !opened) {
        failure_ = opened.error();
        return false;
    }
    written_ = offset_;
    phase_ = Phase::Body;
    return true;
}

// Without O_TRUNC: seeking and truncating to offset_ keeps the first offset_ bytes and drops
// anything after them. An offset of 0 empties the file.
util::Result<void> Transfer::open_partial() {
    file_ = util::UniqueFd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, util::kPrivateFileMode));
    if (!file_.valid()) return os_error(errno);
    util::keep_private(file_.get());  // a partial file that an earlier version began
    if (::lseek(file_.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) return os_error(errno);
    if (::ftruncate(file_.get(), static_cast<off_t>(offset_)) != 0) return os_error(errno);
    return util::ok();
}

bool Transfer::body(const char* data, std::size_t size) {
    if (phase_ != Phase::Body) return true;  // the body of a redirect
    // Buffered bytes count too. With a size of 100, written 90 and buffered 5, a 10-byte chunk
    // gives 105 and fails, and finish then removes the partial file.
    if (spec_.size > 0 && written_ + buffered_ + size > spec_.size) {
        too_long_ = true;
        failure_ = util::Error(fmt::format("download failed: {} {} {} bytes", download_url_, TOO_LONG, spec_.size));
        return false;
    }
    // Copies into the fixed buffer and writes it each time it fills, so every write but the last
    // is DOWNLOAD_CHUNK bytes.
    while (size > 0) {
        const std::size_t take = std::min(size, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, data, take);
        buffered_ += take;
        data += take;
        size -= take;
        if (buffered_ == buffer_.size()) {
            if (auto flushed = flush(); !flushed) {
                failure_ = flushed.error();
                return false;
            }
        }
    }
    return true;
}

util::Result<void> Transfer::flush() {
    if (buffered_ == 0) return util::ok();
    if (auto r = util::write_all(file_.get(), std::string_view(buffer_.data(), buffered_)); !r) return r;
    written_ += buffered_;
    buffered_ = 0;
    // Progress is reported only after the bytes reach the disk, so it matches what a resume would
    // keep.
    if (progress_) progress_(written_, total_);
    return util::ok();
}

util::Result<Transfer::Outcome> Transfer::run() {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return util::Error("could not create an HTTP client");
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // Only a resume sends a Range, for example "Range: bytes=1000-" for an offset of 1000.
    if (offset_ > 0) {
        const std::string range = fmt::format("Range: bytes={}-", offset_);
        headers.reset(curl_slist_append(nullptr, range.c_str()));
    }

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, check_.plain_http ? "http" : "https");
    // Redirects return as Outcome::Redirect, so fetch checks every target with check_url and
    // messages keep naming the model's URL.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts inside this multithreaded program.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A proxy's answer to CONNECT is not the host's response: judging it would truncate the partial file.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (check_.plain_http) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // loopback never goes through a proxy
    // The connect phase uses libcurl's own limit; on_tick bounds the waits after it.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // Without this, libcurl would never call on_tick.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_tick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

    // Time spent before the request starts is not counted as inactivity.
    last_activity_ = Clock::now();
    const CURLcode code = curl_easy_perform(h);
    return finish(code, h, error_buffer);
}

// Order matters. A restart also aborts through a callback, so it is checked before curl's code;
// failures recorded by callbacks come before libcurl's own error.
util::Result<Transfer::Outcome> Transfer::finish(CURLcode code, CURL* curl, const char* error_buffer) {
    if (restart_) return Outcome::Restart;
    if (failure_) {
        // A body longer than the catalogue size cannot be a prefix of the file, so it is removed
        // instead of resumed; the descriptor is closed first.
        if (too_long_) {
            file_.reset();
            std::error_code ignored;
            std::filesystem::remove(part_, ignored);
        }
        return *failure_;
    }
    if (code != CURLE_OK) {
        // Keep every byte received so far: the next attempt resumes after it.
        util::ignore(flush(), "the transfer failed already; the next attempt resumes after what did reach the disk");
        file_.reset();
        const std::string reason = timed_out_                ? "operation timed out"
                                   : error_buffer[0] != '\0' ? std::string(error_buffer)
                                                             : std::string(curl_easy_strerror(code));
        // A break during the body is reported as a broken transfer, anything earlier as a failure
        // to reach the host.
        if (phase_ == Phase::Body) return util::Error(fmt::format("{}: {}", BODY_FAILED, reason));
        return util::Error(fmt::format("{} ({}): {}", SEND_FAILED, download_url_, reason));
    }
    if (phase_ == Phase::Discard) {
        char* target = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
        if (target == nullptr) {
            return util::Error(fmt::format("download failed: redirect without a target for {}", download_url_));
        }
        redirect_url_ = target;
        return Outcome::Redirect;
    }
    // curl succeeded, but no final head was ever accepted.
    if (phase_ != Phase::Body) return util::Error(fmt::format("download failed: no response for {}", download_url_));
    TRY(flush());
    TRY(file_.close());
    // A short body keeps the partial file and fails, so the next download resumes from written_. A
    // catalogue size of 0 accepts any length.
    if (spec_.size > 0 && written_ < spec_.size) {
        return util::Error(fmt::format("{} {}/{} bytes — retry to resume", INTERRUPTED, written_, spec_.size));
    }
    return Outcome::Done;
}

// Runs requests until the body is on disk: following redirects, and starting over once from 0
// when a host answers a range request with a different range.
util::Result<void> fetch(const std::string& download_url, const std::filesystem::path& part, std::uint64_t offset,
                         const ModelSpec& spec, const Progress& progress, const DownloadOptions& options) {
    ensure_curl_initialised();
    std::string url = download_url;
    // One buffer serves every request of this download.
    std::vector<char> buffer(DOWNLOAD_CHUNK);
    int redirects = 0;
    bool restarted = false;
    while (true) {
        // Checked for every address, redirect targets included, so a redirect to plain http at a
        // remote host is refused.
        const UrlCheck check = TRY(check_url(url));
        Transfer transfer(download_url, url, check, part, offset, spec, progress, options, buffer);
        switch (TRY(transfer.run())) {
            case Transfer::Outcome::Done:
                return util::ok();
            case Transfer::Outcome::Redirect:
                // Ten redirects are followed; the eleventh fails.
                if (++redirects > MAX_REDIRECTS) {
                    return util::Error(fmt::format("download failed: too many redirects for {}", download_url));
                }
                url = transfer.redirect_url();
                break;
            case Transfer::Outcome::Restart:
                // A restart is allowed only once, and never when the request already started at 0.
                if (restarted || offset == 0) {
                    return util::Error(
                        fmt::format("{} {:?} for {}", UNEXPECTED_RANGE, transfer.content_range(), download_url));
                }
                restarted = true;
                // The next request sends no Range, so a 200 answer truncates the partial file.
                offset = 0;
                break;
        }
    }
}

// A missing or unreadable partial file gives 0, meaning a fresh start.
std::uint64_t partial_size(const std::filesystem::path& part) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(part, ec);
    return ec ? 0 : size;
}

}  // namespace

// "ggml-tiny.bin" becomes "ggml-tiny.bin.part", and a name without an extension, such as "model",
// becomes "model.bin.part".
std::filesystem::path partial_path(const std::filesystem::path& final_path) {
    std::string extension = final_path.extension().string();
    extension = extension.empty() ? std::string("bin") : extension.substr(1);
    auto part = final_path;
    part.replace_extension(extension + ".part");
    return part;
}

// Trailing slashes are stripped from the base, so exactly one slash joins it to the path.
std::string download_url(std::string_view base_url, std::string_view path) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return fmt::format("{}/{}", base_url, path);
}

util::Result<std::filesystem::path> download(std::string_view base_url, const std::filesystem::path& models_dir,
                                             const ModelSpec& spec, const Progress& progress,
                                             const DownloadOptions& options) {
    const auto final_path = models_dir / spec.file;
    std::error_code ec;
    // Also creates the "parakeet" subfolder for that model's files.
    TRY(util::create_dir_all(final_path.parent_path()));
    // A model already present returns at once without checking its digest; for Parakeet this needs
    // every companion too.
    if (model_present(models_dir, spec)) return final_path;

    const auto part = partial_path(final_path);
    std::uint64_t offset = partial_size(part);
    // A partial file longer than the catalogue size restarts from 0, and open_partial then
    // truncates it.
    if (spec.size > 0 && offset > spec.size) offset = 0;  // cannot be a prefix of the file
    // A partial file of exactly the catalogue size skips the network and goes straight to
    // verification.
    const bool complete = spec.size > 0 && offset == spec.size;
    if (!complete) {
        if (auto fetched = fetch(download_url(base_url, spec.path), part, offset, spec, progress, options); !fetched) {
            return fetched.error();
        }
    }

    // A mismatch deletes the partial file, so the next attempt starts from 0. An empty catalogue
    // digest passes.
    if (auto verified = verify_sha256(part, spec.sha256); !verified) {
        std::filesystem::remove(part, ec);
        return verified.error();
    }
    // The final name only ever appears after verification has passed.
    std::filesystem::rename(part, final_path, ec);
    if (ec) return util::Error(ec.message());
    if (!spec.sha256.empty()) remember_digest(models_dir, spec, spec.sha256);  // its first load need not read it again
    return final_path;
}

util::Result<std::string> sha256_hex(const std::filesystem::path& path) {
    util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return os_error(errno);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return util::Error("SHA-256 unavailable");

    std::vector<unsigned char> chunk(DIGEST_READ_CHUNK);
    // Reads until end of file, retrying reads interrupted by a signal.
    while (true) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);

    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two lowercase characters: 0xA7 becomes "a7".
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0xF];
    }
    return hex;
}

util::Result<void> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
    // Entries without a catalogue digest always pass.
    if (expected.empty()) return util::ok();
    const std::string actual = TRY(sha256_hex(path));
    if (!util::equals_ignoring_ascii_case(actual, expected)) {
        return util::Error(fmt::format("{} {}: expected {}, got {} — deleting corrupt file", CHECKSUM_MISMATCH,
                                       path.string(), expected, actual));
    }
    return util::ok();
}

std::string download_failure_in_words(const util::Error& error) {
    const std::string outer = error.outer();
    const std::string chain = error.chain();
    auto has = [&chain](std::string_view part) { return chain.find(part) != std::string::npos; };
    // Checked first and across the whole chain, because a failed write reaches here as the bare
    // errno text with none of the prefixes.
    if (has("No space left on device") || has("Disk quota exceeded"))
        return "The disk is full — free some space and try again; the download goes on where it stopped.";
    if (outer.starts_with(HTTP_FAILED)) {
        // From "download failed: HTTP 404 Not Found for …" this extracts "404 Not Found".
        const std::string_view rest = std::string_view(outer).substr(HTTP_FAILED.size());
        const std::string_view status = rest.substr(0, rest.find(" for "));
        return fmt::format("The model host refused the download (HTTP {}) — try again later.", status);
    }
    if (outer.starts_with(SEND_FAILED)) {
        // TLS trouble shows up somewhere in the chain as SSL or certificate text.
        if (has("SSL") || has("certificate"))
            return "The connection to the model host could not be verified — check the computer's date and "
                   "network, then try again.";
        return "The model host could not be reached — check the network connection and try again.";
    }
    if (outer.starts_with(BODY_FAILED) || outer.starts_with(INTERRUPTED))
        return "The connection broke off before the download finished — try again; it goes on where it stopped.";
    if (outer.starts_with(CHECKSUM_MISMATCH) || has(TOO_LONG) || outer.starts_with(UNEXPECTED_RANGE))
        return "The file arrived damaged and was not kept — try again.";
    // Any other cause shows its outermost message and points to the log.
    return "The download failed (" + outer + ") — the log in the logs folder (About) has the details.";
}

}  // namespace corvane::models
