/*
 * Uploads the crash envelopes that a consent marker approves. upload_pending_at checks for the
 * marker and keeps only the pending envelopes whose file names were consented. For each one in
 * turn it reads the file, masks user names in the bytes and POSTs them through libcurl with
 * post_envelope. The status code decides what happens next: 2xx and other 4xx archive the envelope
 * and go on, while 429, any other code, a transport error or a failed read or archive end the run
 * as Deferred with the count sent so far. The marker is cleared only when the batch is empty or
 * every envelope was handled, so a deferred run leaves it for a later run.
 */
#include "crashes/upload.h"

#include "crashes/consent.h"
#include "crashes/envelope_scrub.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>

namespace corvane::crashes::upload {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "corvane_lib::crashes::upload";

// curl_global_init must run before any easy handle is created, and only once; call_once keeps two
// uploads starting at the same moment from both initialising.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Accepts the response body and throws it away; returning size * count tells libcurl every byte
// was taken, and a smaller value would make it abort the transfer.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// "http" for a loopback endpoint, "https" for every other.
std::string allowed_protocol(const std::string& url) {
    // A URL that libcurl cannot parse falls back to "https", the stricter choice.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "https";
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
    // Plain http is allowed only when the scheme and host were both read, the scheme is exactly
    // "http" and the host is loopback. An http URL with any other host gets "https", so curl
    // refuses the request instead of sending it unencrypted.
    const bool loopback_http =
        scheme != nullptr && host != nullptr && std::string_view(scheme) == "http" && is_loopback_host(host);
    curl_free(scheme);
    curl_free(host);
    return loopback_http ? "http" : "https";
}

// POSTs the body; the response's status code, or the transport's error.
util::Result<long> post_envelope(const std::string& url, const std::string& auth, std::string_view body) {
    ensure_curl_initialised();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return util::Error("could not create the HTTP client");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // The empty "Expect:" header stops libcurl from adding "Expect: 100-continue" to the POST and
    // waiting for the server's go-ahead.
    for (const std::string& line :
         {"X-Sentry-Auth: " + auth, std::string("Content-Type: application/x-sentry-envelope"),
          std::string("Expect:")}) {
        // On null, the list built so far is still owned by `headers` and is freed on the early
        // return.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return util::Error("could not build the request headers");
        // Release comes before reset because `grown` can be the same head that `headers` already
        // holds, and resetting to that pointer would free the list it keeps.
        util::ignore(headers.release(), "the list lives on as `grown`, its new head");
        headers.reset(grown);
    }
    const std::string protocol = allowed_protocol(url);
    // libcurl writes its detailed message here when a transfer fails. The buffer has to stay alive
    // until curl_easy_perform returns, which it does as a local of this call.
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocol.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS keeps only the pointer, so `body` must outlive curl_easy_perform. The explicit
    // size also sends bodies that contain zero bytes in full.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // The 10 s limit covers the whole transfer. NOSIGNAL keeps libcurl from using signals for its
    // timeouts, which would be unsafe on a worker thread.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so the auth header reaches only the given endpoint; a 3xx answer
    // comes back as a status and defers the run.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    if (protocol == "http") curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // loopback never goes through a proxy
    const CURLcode code = curl_easy_perform(h);
    // libcurl's detailed text is preferred; when the buffer stayed empty, the generic text for the
    // code is used instead.
    if (code != CURLE_OK) return util::Error(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    long status = 0;
    // Stays 0 if no response code was received.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// The file name as lossy UTF-8 text, the form in which it is compared against the consented names.
std::string file_name_text(const fs::path& path) { return util::lossy_utf8(path.filename().string()); }

}  // namespace

std::string auth_value(const Dsn& dsn, std::chrono::system_clock::time_point now) {
    // The timestamp is seconds and microseconds: 1700000000123456 µs gives "1700000000.123456",
    // and {:06} pads 5 µs to "000005".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::string out =
        fmt::format("Sentry sentry_key={}, sentry_version={}, sentry_timestamp={}.{:06}, sentry_client={}",
                    dsn.public_key, kProtocolVersion, micros / 1000000, micros % 1000000, kClientName);
    // The secret part is added only when the DSN carries one.
    if (dsn.secret_key) out += fmt::format(", sentry_secret={}", *dsn.secret_key);
    return out;
}

UploadOutcome upload_pending(const fs::path& crash_dir, const Dsn& dsn) {
    // The auth value, timestamp included, is computed once and reused for every envelope of the
    // run.
    return upload_pending_at(crash_dir, dsn.envelope_url(), auth_value(dsn, std::chrono::system_clock::now()));
}

UploadOutcome upload_pending_at(const fs::path& crash_dir, const std::string& endpoint, const std::string& auth) {
    using Kind = UploadOutcome::Kind;
    std::error_code ec;
    // Without a consent marker nothing is read or sent. symlink_status looks at the marker entry
    // itself, not at a link's target.
    if (!fs::exists(fs::symlink_status(crash_dir / consent::kMarkerName, ec))) return {Kind::NoConsent, 0};

    // A set for lookup; a name listed twice counts once.
    const std::vector<std::string> names = consent::consented_names(crash_dir);
    const std::set<std::string> consented(names.begin(), names.end());
    std::vector<fs::path> batch;
    // The batch keeps the order that pending_envelopes gives; pending files that were not
    // consented are left alone.
    for (const fs::path& envelope : consent::pending_envelopes(crash_dir)) {
        if (consented.contains(file_name_text(envelope))) batch.push_back(envelope);
    }
    // None of the consented names is still pending, so the marker has no work left and is removed.
    if (batch.empty()) {
        consent::clear_consent_marker(crash_dir);
        return {Kind::NothingToSend, 0};
    }

    std::size_t sent = 0;
    for (const fs::path& envelope : batch) {
        // A failed read is treated like a network failure: the run stops, and the file and the
        // marker stay.
        auto bytes = util::read_file(envelope);
        if (!bytes) {
            log::info(kTarget, "crash upload: unreachable ({}), will retry", bytes.error().chain());
            return {Kind::Deferred, sent};
        }
        // Only the in-memory copy is masked. The span covers the same buffer, so the body's size
        // does not change.
        envelope_scrub::mask_user_names(std::span<char>(bytes->data(), bytes->size()));
        auto status = post_envelope(endpoint, auth, *bytes);
        if (!status) {
            log::info(kTarget, "crash upload: unreachable ({}), will retry", status.error().chain());
            return {Kind::Deferred, sent};
        }
        const long code = *status;
        // 2xx means accepted. If archiving then fails, the run stops as Deferred, and this
        // envelope is not counted in `sent` even though the server has it.
        if (code >= 200 && code <= 299) {
            log::info(kTarget, "crash upload: sent (HTTP {})", code);
            if (auto archived = consent::archive_sent(crash_dir, envelope); !archived) {
                log::warn(kTarget, "crash upload: archive failed after send: {}", archived.error().chain());
                return {Kind::Deferred, sent};
            }
            ++sent;
        } else if (code == 429) {
            // 429 is tested before the 4xx range because it lies inside it; rate limiting leaves
            // the envelope pending.
            log::info(kTarget, "crash upload: rate limited (HTTP 429), will retry");
            return {Kind::Deferred, sent};
        } else if (code >= 400 && code <= 499) {
            // Any other 4xx: the server will not take this envelope, so it is archived without
            // counting as sent, and a failed archive stops the run.
            log::info(kTarget, "crash upload: rejected (HTTP {}), archiving", code);
            if (!consent::archive_sent(crash_dir, envelope)) return {Kind::Deferred, sent};
        } else {
            // 1xx, 3xx, 5xx and any other code leave the envelope pending and end the run.
            log::info(kTarget, "crash upload: transient failure (HTTP {}), will retry", code);
            return {Kind::Deferred, sent};
        }
    }
    // Every envelope of the batch was archived, so the marker is removed.
    consent::clear_consent_marker(crash_dir);
    return {Kind::Sent, sent};
}

}  // namespace corvane::crashes::upload
