#pragma once

#include "crashes/crashes.h"
#include "util/clock.h"
#include "util/fs.h"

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

// Removes the "*.envelope.tmp" files of `dir` whose writer has died (a writer holds an exclusive
// lock on its temporary until it has renamed it; a dead writer's lock is gone). A live writer's
// temporary and every other file stay. Every error is ignored.
void remove_stale_temporaries(const std::filesystem::path& dir);

// The first half of storing an envelope: the temporary "<name>.tmp" of the first name, from the
// clash suffix `first_clash` on, that no other writer holds, written in full and still locked.
// Without a usable temporary, an invalid descriptor.
struct Temporary {
    util::UniqueFd fd;
    int clash = 0;
    std::filesystem::path temp_path;
    std::filesystem::path final_path;
};
Temporary write_temporary(const std::filesystem::path& dir, const std::string& name, std::string_view bytes,
                          int first_clash = 0);

// The client's transport: every envelope becomes one file (mode 0600) in its folder, written
// under "<name>.tmp" and then moved to "<name>" without ever replacing an existing file (a
// clash gets the suffix "_001", "_002", ... before ".envelope", which keeps the time order).
// Constructing it removes the temporaries that dead writers left in the folder.
// Logs nothing and never fails its caller: it may run while the process ends. Thread-safe.
class DiskTransport : public Transport {
public:
    explicit DiskTransport(std::filesystem::path dir, util::Clock* clock = nullptr)
        : dir_(std::move(dir)), clock_(clock) {
        remove_stale_temporaries(dir_);
    }

    void send_envelope(Envelope envelope) override;
    bool flush(std::chrono::milliseconds) override { return true; }
    bool shutdown(std::chrono::milliseconds) override { return true; }

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    util::Clock* clock_;
};

}  // namespace corvane::crashes::transport
