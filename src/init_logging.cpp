/*
 * Sets up the process log. The data folder is made private, a log file over the size limit is
 * renamed aside, the file is opened for appending, and a Tee handed to the logger copies each line
 * to standard error and then to the file. Before opening, the file's last byte is checked so that
 * a record cut off by an earlier run is followed by a line feed instead of being continued.
 */
#include "init_logging.h"

#include "util/fs.h"
#include "util/log.h"
#include "util/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace corvane::init_logging {

namespace {

constexpr const char* kTarget = "corvane_lib";
// True when the file holds bytes and its last one is not a line feed.
bool ends_inside_a_line(const std::filesystem::path& file) {
    const util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    // A missing, unreadable or empty file counts as ending on a line boundary.
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || status.st_size <= 0) return false;
    char last = '\n';
    return ::pread(fd.get(), &last, 1, status.st_size - 1) == 1 && last != '\n';
}

void rotate_if_large(const std::filesystem::path& log_file, const std::filesystem::path& old_file) {
    struct stat status {};
    if (::stat(log_file.c_str(), &status) != 0) return;
    // A file of exactly kRotateAbove bytes stays. The rename replaces any earlier old file, and if
    // it fails the current file simply keeps growing.
    if (static_cast<std::uintmax_t>(status.st_size) > kRotateAbove) {
        ::rename(log_file.c_str(), old_file.c_str());
    }
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

Tee::Tee(int fd, bool line_open) : fd_(fd), line_open_(std::make_shared<std::atomic<bool>>(line_open)) {}

std::size_t Tee::write(std::string_view bytes) const {
    // Holding the stdio lock on stderr keeps this raw write from interleaving with stdio output
    // that other threads send through stderr.
    flockfile(stderr);
    util::ignore(util::write_all(STDERR_FILENO, bytes), "standard error has nowhere to report its own failure");
    funlockfile(stderr);
    if (fd_ == -1 || bytes.empty()) return bytes.size();
    // The pending line feed is retried before every record, and until it goes through, records are
    // left out of the file. Example: a full disk stops a record after 10 of its 30 bytes, so the
    // flag stays set and the next record first writes a line feed.
    if (line_open_->load() && util::write_all(fd_, "\n")) line_open_->store(false);
    if (line_open_->load()) return bytes.size();  // still cut: the record would be glued on
    std::size_t written = 0;
    util::ignore(util::write_all(fd_, bytes, &written), "what was written is counted; the log cannot log itself");
    if (written > 0) line_open_->store(bytes[written - 1] != '\n');
    return bytes.size();
}

bool Tee::flush() const {
    flockfile(stderr);
    // Taking and releasing the lock only waits out a stdio writer currently holding stderr;
    // nothing is buffered here.
    funlockfile(stderr);
    return true;
}

Environment Environment::from_process() { return Environment{variable(kFilterVariable), variable(kStyleVariable)}; }

void init_logging(const std::filesystem::path& data_dir) {
    // A closed pipe on standard error must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    init_logging(data_dir, Environment::from_process());
}

void init_logging(const std::filesystem::path& data_dir, const Environment& environment) {
    // The data folder is private, also when an earlier version left it readable by others.
    util::ignore(util::create_private_folder(data_dir), "opening the log file says what is wrong with the folder");

    const std::filesystem::path log_file = data_dir / kLogFileName;
    rotate_if_large(log_file, data_dir / kOldLogFileName);
    // Checked after rotation: a file just moved aside leaves no log file, so the new one starts
    // with no open line.
    const bool line_open = ends_inside_a_line(log_file);
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, util::kPrivateFileMode);
    if (fd != -1) util::keep_private(fd);

    // An empty filter variable falls back to kDefaultFilter, like an unset one.
    const std::string filter_text =
        environment.filter && !environment.filter->empty() ? *environment.filter : kDefaultFilter;
    std::vector<std::string> rejected;
    log::Filter filter = log::Filter::parse(filter_text, &rejected);
    const Tee tee(fd, line_open);
    log::install(std::move(filter), log::parse_style(environment.style),
                 [tee](std::string_view line) { tee.write(line); });

    log::info(kTarget, "Corvane {} starting; log file: {}", CORVANE_VERSION, log_file.string());
    // Rejected directives are reported only now, once the logger they are logged through is
    // installed.
    for (const std::string& directive : rejected) {
        log::warn(kTarget, "ignoring invalid directive {:?} in {}", directive, kFilterVariable);
    }
}

}  // namespace corvane::init_logging
