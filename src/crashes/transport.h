#pragma once

#include "crashes/crashes.h"
#include "util/clock.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

// Crash envelopes on disk: one file per envelope in a folder, named by UTC time and event id so
// that names sort oldest first, and at most the 10 newest kept.
namespace corvane::crashes::transport {

inline constexpr std::size_t kKeepEnvelopes = 10;

// "{time}-{id}.envelope": time as %Y%m%dT%H%M%S.mmm in UTC, id hyphenated lower-case or "noid".
std::string envelope_file_name(std::chrono::system_clock::time_point when, const std::optional<Uuid>& event_id);

// True when the file name's extension (after its last dot, a leading dot not counting) is
// exactly "envelope".
bool is_envelope_file(const std::filesystem::path& path);

// The envelope files of a folder sorted by name (oldest first); an unlistable folder gives none.
std::vector<std::filesystem::path> list_envelopes(const std::filesystem::path& dir);

// Deletes all but the 10 newest envelope files of `dir`. Every error is ignored. Safe to run
// concurrently with another prune or writer of the same folder.
void prune_keep_last(const std::filesystem::path& dir);

// Creates `dir` and its missing ancestors, each new folder with mode 0700 (crash reports hold
// stack memory). Existing folders are left as they are.
util::Result<void> create_private_dirs(const std::filesystem::path& dir);

// The client's transport: every envelope becomes one file (mode 0600) in its folder, written
// under "<name>.tmp" and then moved to "<name>" without ever replacing an existing file (a
// clash gets the suffix "_001", "_002", ... before ".envelope", which keeps the time order).
// Logs nothing and never fails its caller: it may run while the process ends. Thread-safe.
class DiskTransport : public Transport {
public:
    explicit DiskTransport(std::filesystem::path dir, util::Clock* clock = nullptr)
        : dir_(std::move(dir)), clock_(clock) {}

    void send_envelope(Envelope envelope) override;
    bool flush(std::chrono::milliseconds) override { return true; }
    bool shutdown(std::chrono::milliseconds) override { return true; }

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    util::Clock* clock_;
};

}  // namespace corvane::crashes::transport
