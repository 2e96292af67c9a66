#pragma once

#include "crashes/crashes.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

// Sends the consented crash envelopes, oldest first and one at a time, to the crash-report
// server's envelope endpoint, with user names masked byte for byte. Runs on "crash-consent".
namespace corvane::crashes::upload {

inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::string_view kClientName = "corvane/0.1.0";
inline constexpr int kProtocolVersion = 7;

struct UploadOutcome {
    enum class Kind {
        NoConsent,      // no consent marker
        NothingToSend,  // the marker named no pending envelope; it has been deleted
        Sent,           // every consented envelope was handled; `sent` were accepted; marker deleted
        Deferred,       // the run stopped early; the marker and the unsent envelopes stay
    };
    Kind kind = Kind::NoConsent;
    std::size_t sent = 0;

    bool operator==(const UploadOutcome&) const = default;
};

// "Sentry sentry_key=…, sentry_version=7, sentry_timestamp=…, sentry_client=corvane/0.1.0"
// and ", sentry_secret=…" when the DSN has a secret key.
std::string auth_value(const Dsn& dsn, std::chrono::system_clock::time_point now);

// The run against the DSN's endpoint, authenticated as of now.
UploadOutcome upload_pending(const std::filesystem::path& crash_dir, const Dsn& dsn);

// The run: each consented pending envelope is read, masked in memory, POSTed (10 s limit) and,
// when the server accepted (2xx) or rejected it (4xx but 429), moved to the archive. 429,
// other answers and no answer stop the run with Deferred. Logs each outcome
// (target "corvane_lib::crashes::upload"). Plain http is used only for a loopback host.
UploadOutcome upload_pending_at(const std::filesystem::path& crash_dir, const std::string& endpoint,
                                const std::string& auth);

}  // namespace corvane::crashes::upload
