#pragma once

#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

// File helpers. Errors carry the operating system's message for the failed call
// (std::error_code::message, e.g. "No such file or directory").
namespace corvane::util {

// Owns a file descriptor (-1: none) and closes it at the end. Not thread-safe.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, ignoring any failure.
    void reset();
    // Gives the descriptor up without closing it; holds nothing afterwards.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports a failing close (a late write error on some file systems); a close
    // interrupted by a signal has still closed the descriptor and counts as success.
    Result<void> close();

private:
    int fd_ = -1;
};

// Writes every byte, resuming after short writes and signals. Fails with the system's message,
// or "write wrote no bytes" when a call makes no progress. `written`, when given, receives the
// number of bytes written, also on failure. Thread-safe as write(2) is.
Result<void> write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

// What the app keeps is private to its user: every folder these helpers create has mode 0700
// and every file they create 0600 (further reduced by the umask).
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Takes group and other access away from an open regular file that an earlier version wrote
// with wider bits. Failures are ignored.
void keep_private(int fd);

// Creates the folder and every missing ancestor, each with mode 0700. An existing folder is
// fine; an existing non-folder in the way is an error.
Result<void> create_dir_all(const std::filesystem::path& dir);
// create_dir_all, then makes `dir` and every folder below it (symbolic links not followed)
// private: one that group or others can reach, left so by an earlier version, becomes 0700.
// Fails when `dir` cannot be created or made private; a folder below it that cannot be changed
// is skipped.
Result<void> create_private_folder(const std::filesystem::path& dir);
// create_dir_all for the folder that holds `file`; nothing to do for a bare file name.
Result<void> create_parent_dirs(const std::filesystem::path& file);

// Replaces `path` as a whole: writes a uniquely named temporary file in the same folder,
// flushes it to disk, then renames it over the target. Readers see the old or the new
// content, never a mixture; on failure the target is untouched and the temporary removed.
// Missing parent folders are created first. A successful save also removes the temporaries of
// earlier saves of the same file that were killed mid-write (their process is gone); no other
// file is touched.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// As write_atomic, through a temporary path the caller names (it must be in the same folder).
// A temporary left over from an earlier failure is overwritten. An error names the file at
// fault ("cannot create the folder …", "cannot write <temp>", "cannot replace <path> with
// <temp's name>") with the system's message as its cause.
Result<void> write_atomic_via(const std::filesystem::path& path, const std::filesystem::path& temp,
                              std::string_view bytes);
// Creates or truncates `path` and writes the bytes into it directly (missing parents created).
Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes);

Result<std::string> read_file(const std::filesystem::path& path);
// read_file, but none when there is no such file (it, or a folder on its path, is missing). Every
// other failure (permission, I/O error, a folder, too many open files) is an error.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);
// read_file, then an error "stream did not contain valid UTF-8" if the bytes are not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace corvane::util
