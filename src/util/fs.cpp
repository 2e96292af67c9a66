/*
 * Implements the file helpers over POSIX calls, each failure returned as a Result carrying the
 * system's message. UniqueFd holds every opened descriptor, so early returns close it.
 * write_atomic and write_atomic_via both end in finish_atomic, which writes, fsyncs, closes and
 * renames the temporary, then syncs the folder; write_atomic picks a fresh name with
 * unique_temp_path and, after a successful save, sweeps temporaries whose embedded process id is
 * gone. read_all backs every read, recording the errno that read_file_if_present uses to tell a
 * missing file from other failures.
 */
#include "util/fs.h"

#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::util {
namespace {

namespace fs = std::filesystem;

Error os_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }

Error last_os_error() { return os_error(errno); }

Result<void> fsync_fd(int fd) {
    // Retries only a call interrupted by a signal.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    return ok();
}

bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path folder_of(const fs::path& file) {
    fs::path parent = file.parent_path();
    // A bare file name has an empty parent; . points syncs and the stale-temporary sweep at the
    // working folder.
    return parent.empty() ? fs::path(".") : parent;
}

// Best effort: makes the rename itself durable. Some file systems refuse to sync folders.
void sync_folder(const fs::path& dir) {
    // O_DIRECTORY makes open fail on anything but a folder; a failed open is skipped.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ignore(::fsync(fd.get()), "some file systems refuse to sync folders; the rename stands");
}

fs::path unique_temp_path(const fs::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // E.g. the third save of config.json in process 4242 gives .config.json.4242-2-<hex>.tmp, the
    // hex being the low 24 bits of the steady clock count; temp_owner parses this same layout.
    const std::string name =
        fmt::format(".{}.{}-{}-{:x}.tmp", target.filename().string(), ::getpid(),
                    counter.fetch_add(1, std::memory_order_relaxed), static_cast<std::uint64_t>(now) & 0xFFFFFF);
    return target.parent_path() / name;
}

// The process id in a name of unique_temp_path's pattern for `target`, or none for any other name.
std::optional<pid_t> temp_owner(std::string_view name, const std::string& target_name) {
    const std::string prefix = "." + target_name + ".";
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
    std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    // take removes the longest leading run matching the predicate from rest and returns it,
    // possibly empty.
    auto take = [&rest](auto is_digit) {
        std::size_t n = 0;
        while (n < rest.size() && is_digit(rest[n])) ++n;
        const std::string_view taken = rest.substr(0, n);
        rest.remove_prefix(n);
        return taken;
    };
    auto decimal = [](char c) { return c >= '0' && c <= '9'; };
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const std::string_view pid = take(decimal);
    // At most nine digits keeps the value below 10^9, so stol cannot fail on range.
    if (pid.empty() || pid.size() > 9 || !rest.starts_with('-')) return std::nullopt;
    rest.remove_prefix(1);
    if (take(decimal).empty() || !rest.starts_with('-')) return std::nullopt;
    rest.remove_prefix(1);
    if (take(hex).empty() || !rest.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

// Removes the temporaries of `target` that saves killed mid-write left behind: names of
// unique_temp_path's pattern whose process is gone. A running process's own may still be in use.
void remove_stale_temps(const fs::path& target) {
    const std::string target_name = target.filename().string();
    std::error_code failed;
    for (fs::directory_iterator it(folder_of(target), failed), end; !failed && it != end; it.increment(failed)) {
        const auto owner = temp_owner(it->path().filename().string(), target_name);
        if (!owner || *owner == ::getpid()) continue;
        // Signal 0 only probes: success or EPERM means the process exists, so only ESRCH lets the
        // file go.
        if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        ::unlink(it->path().c_str());
    }
}

// Writes, flushes and renames an already opened temporary file over the target.
// The error names the file at fault: the temporary, or the target it could not replace.
Result<void> finish_atomic(UniqueFd& fd, const fs::path& temp, const fs::path& path, std::string_view bytes) {
    auto written = write_all(fd.get(), bytes);
    if (written) written = fsync_fd(fd.get());
    // The close runs even after a failed write, releasing the descriptor; its error only replaces
    // a success, so the first failure is the one reported.
    auto closed = fd.close();
    if (written && !closed) written = closed;
    // Every failure so far concerns the temporary, so it is wrapped with the temporary's path.
    if (!written) written = written.error().context("cannot write " + temp.string());
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
        written = last_os_error().context("cannot replace " + path.string() + " with " + temp.filename().string());
    // Any failure, including the rename, unlinks the temporary and leaves the target as it was.
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // Runs only after a successful rename, to make the new folder entry durable.
    sync_folder(folder_of(path));
    return ok();
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<void> UniqueFd::close() {
    // The field is cleared first, so a failed close still gives the descriptor up and the
    // destructor never closes it again.
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return ok();
    if (::close(fd) != 0 && errno != EINTR) return last_os_error();
    return ok();
}

Result<void> write_all(int fd, std::string_view bytes, std::size_t* written) {
    // One call writes at most this much on Linux; asking for more only splits it anyway.
    constexpr std::size_t kMaxChunk = 0x7ffff000;
    std::size_t done = 0;
    auto report = [&] {
        // Called on every exit, so callers learn how far a failed write got.
        if (written != nullptr) *written = done;
    };
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, std::min(bytes.size() - done, kMaxChunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            const Error failed = last_os_error();
            report();
            return failed;
        }
        // Stops on a call that makes no progress rather than looping forever.
        if (n == 0) {
            report();
            return Error("write wrote no bytes");
        }
        done += static_cast<std::size_t>(n);
    }
    report();
    return ok();
}

void keep_private(int fd) {
    struct stat st {};
    // Only regular files with any group or other bit change; masking with 0600 turns e.g. 0755
    // into 0600.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        ignore(::fchmod(fd, st.st_mode & kPrivateFileMode), "a file system without modes keeps what it has");
    }
}

Result<void> create_dir_all(const fs::path& dir) {
    if (dir.empty()) return ok();
    // Tries the folder itself first and recurses upward only when an ancestor is missing (ENOENT).
    if (::mkdir(dir.c_str(), kPrivateFolderMode) == 0) return ok();
    if (errno == EEXIST) {
        if (is_folder(dir)) return ok();
        return os_error(EEXIST);
    }
    if (errno != ENOENT) return last_os_error();
    const fs::path parent = dir.parent_path();
    // Ends the recursion at the top of the path, where nothing is left to create.
    if (parent.empty() || parent == dir) return os_error(ENOENT);
    if (auto made = create_dir_all(parent); !made) return made;
    if (::mkdir(dir.c_str(), kPrivateFolderMode) == 0) return ok();
    if (errno == EEXIST && is_folder(dir)) return ok();  // made by someone else meanwhile
    return last_os_error();
}

Result<void> create_parent_dirs(const fs::path& file) { return create_dir_all(file.parent_path()); }

namespace {

// chmod to 0700 when group or others have any access; symbolic links are never followed.
void tighten_folder(const fs::path& dir) {
    struct stat st {};
    // lstat keeps links from being followed; folders of other owners are left as they are.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) ignore(::chmod(dir.c_str(), kPrivateFolderMode), "a file system without modes keeps what it has");
}

}  // namespace

Result<void> create_private_folder(const fs::path& dir) {
    if (auto made = create_dir_all(dir); !made) return made;
    struct stat st {};
    // Unlike the folders below, a failed chmod of dir itself is an error.
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), kPrivateFolderMode) != 0) {
        return last_os_error();
    }
    std::error_code failed;
    // skip_permission_denied passes over unreadable folders; an iteration error ends the walk but
    // the call still succeeds.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, failed), end;
         !failed && it != end; it.increment(failed)) {
        std::error_code ignored;
        if (it->is_symlink(ignored)) {
            it.disable_recursion_pending();
        } else if (it->is_directory(ignored)) {
            tighten_folder(it->path());
        }
    }
    return ok();
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
    if (auto made = create_parent_dirs(path); !made) return made;
    // O_EXCL turns a name clash into EEXIST; a fresh name is tried while attempt is below 16, so
    // at most 17 opens.
    for (int attempt = 0;; ++attempt) {
        const fs::path temp = unique_temp_path(path);
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
        if (!fd.valid()) {
            if (errno == EEXIST && attempt < 16) continue;
            return last_os_error();
        }
        auto finished = finish_atomic(fd, temp, path, bytes);
        if (finished) remove_stale_temps(path);
        return finished;
    }
}

Result<void> write_atomic_via(const fs::path& path, const fs::path& temp, std::string_view bytes) {
    if (auto made = create_parent_dirs(path); !made)
        return made.error().context("cannot create the folder " + path.parent_path().string());
    // Without O_EXCL, a leftover at the caller's temporary path is truncated and reused.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
    if (!fd.valid()) return last_os_error().context("cannot write " + temp.string());
    keep_private(fd.get());  // a leftover temporary may have wider bits
    return finish_atomic(fd, temp, path, bytes);
}

Result<void> write_in_place(const fs::path& path, std::string_view bytes) {
    if (auto made = create_parent_dirs(path); !made) return made;
    // Truncation happens at open, so a failed write leaves a partial file, unlike write_atomic.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
    if (!fd.valid()) return last_os_error();
    keep_private(fd.get());
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    // close's result is returned so a late write error reported by close is not lost.
    return fd.close();
}

namespace {

// Reads the whole file; on failure `error` is the errno of the failed call.
Result<std::string> read_all(const fs::path& path, int& error) {
    error = 0;
    auto fail = [&error](int code) {
        error = code;
        return os_error(code);
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Each failure stores its errno through fail so read_file_if_present can classify it.
    if (!fd.valid()) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    // Opening a folder read-only can succeed, so it is refused here as EISDIR.
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);

    std::string content;
    // st_size only sizes the reserve; reading runs until read returns 0, so a file whose reported
    // size is zero or wrong is still read whole.
    if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    int error = 0;
    return read_all(path, error);
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
    int error = 0;
    auto content = read_all(path, error);
    if (content) return std::optional<std::string>(std::move(content).value());
    if (error == ENOENT || error == ENOTDIR) return std::optional<std::string>();
    return content.error();
}

Result<std::string> read_utf8_file(const fs::path& path) {
    auto content = read_file(path);
    if (!content) return content;
    if (!is_valid_utf8(*content)) return Error("stream did not contain valid UTF-8");
    return content;
}

}  // namespace corvane::util
