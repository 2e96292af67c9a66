#include "crashes/transport.h"

#include "util/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace corvane::crashes::transport {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxNameClashes = 999;

// Moves `from` to `to` only if `to` does not exist. Returns 0 or the errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

std::string with_clash_suffix(const std::string& name, int clash) {
    if (clash == 0) return name;
    const std::string stem = name.substr(0, name.size() - std::string_view(".envelope").size());
    return fmt::format("{}_{:03}.envelope", stem, clash);
}

constexpr std::string_view kTemporarySuffix = ".envelope.tmp";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes a writer's exclusive lock on a temporary that this process has just created. A cleaner
// may have locked and removed it between the creation and the lock: then false (the name is
// free again).
bool lock_fresh_temporary(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

void remove_stale_temporaries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (!path.filename().string().ends_with(kTemporarySuffix)) continue;
        util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
        // Still the file that was locked (a writer renames its temporary only under its lock).
        struct stat locked {};
        struct stat named {};
        if (::fstat(fd.get(), &locked) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_file(locked, named))
            continue;
        ::unlink(path.c_str());
    }
}

Temporary write_temporary(const fs::path& dir, const std::string& name, std::string_view bytes, int first_clash) {
    for (int clash = first_clash; clash <= kMaxNameClashes;) {
        Temporary temporary{util::UniqueFd(), clash, fs::path(), dir / with_clash_suffix(name, clash)};
        temporary.temp_path = fs::path(temporary.final_path.string() + ".tmp");
        temporary.fd =
            util::UniqueFd(::open(temporary.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!temporary.fd.valid()) {
            if (errno != EEXIST) break;
            ++clash;  // another writer holds this name right now
            continue;
        }
        if (!lock_fresh_temporary(temporary.fd.get())) continue;  // removed under us: the name is free
        if (!util::write_all(temporary.fd.get(), bytes)) {
            ::unlink(temporary.temp_path.c_str());
            break;
        }
        return temporary;
    }
    return {};
}

std::string envelope_file_name(std::chrono::system_clock::time_point when, const std::optional<Uuid>& event_id) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const long millis = static_cast<long>(((ms % 1000) + 1000) % 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    return fmt::format("{}.{:03}-{}.envelope", stamp, millis, event_id ? event_id->hyphenated() : "noid");
}

bool is_envelope_file(const fs::path& path) { return path.extension() == ".envelope"; }

std::vector<fs::path> list_envelopes(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (is_envelope_file(it->path())) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void prune_keep_last(const fs::path& dir) {
    const std::vector<fs::path> envelopes = list_envelopes(dir);
    if (envelopes.size() <= kKeepEnvelopes) return;
    for (std::size_t i = 0; i + kKeepEnvelopes < envelopes.size(); ++i) {
        std::error_code ignored;
        fs::remove(envelopes[i], ignored);
    }
}

util::Result<void> create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return util::ok();
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = create_private_dirs(dir.parent_path()); !parent) return parent;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return util::Error(
            fmt::format("could not create {}: {}", dir.string(), std::generic_category().message(errno)));
    }
    if (!fs::is_directory(dir, ec)) return util::Error(fmt::format("{} is not a folder", dir.string()));
    return util::ok();
}

void DiskTransport::send_envelope(Envelope envelope) {
    util::ignore(create_private_dirs(dir_), "writing the report says what is wrong with the folder");
    const auto now = clock_ != nullptr ? clock_->system_now() : std::chrono::system_clock::now();
    const std::string name = envelope_file_name(now, envelope.event_id);
    const std::string bytes = envelope.serialize();
    for (int clash = 0; clash <= kMaxNameClashes;) {
        Temporary temporary = write_temporary(dir_, name, bytes, clash);
        if (!temporary.fd.valid()) break;
        // Renamed while still locked, so a cleaner never removes a finished report.
        const int moved = rename_no_replace(temporary.temp_path, temporary.final_path);
        if (moved == 0) break;
        ::unlink(temporary.temp_path.c_str());
        if (moved != EEXIST) break;
        clash = temporary.clash + 1;  // a finished report has that name
    }
    prune_keep_last(dir_);
}

}  // namespace corvane::crashes::transport
