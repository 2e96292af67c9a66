/*
 * Tests init_logging. It creates the data folder, makes its permissions private, rotates an
 * oversized log, and installs a logger that writes each record as "[<UTC time> LEVEL target]
 * message" to both corvane.log and standard error. Records are filtered by CORVANE_LOG directives
 * and styled by CORVANE_LOG_STYLE. Each test redirects standard error into a file in its own
 * temporary folder. TearDown installs an "off" logger before restoring standard error, so later
 * tests write nothing into this test's files. Tee is also tested on its own with bad descriptors
 * and with a write that only partly fits.
 */
#include "init_logging.h"

#include "util/log.h"
#include "util/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::init_logging {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Splits on LF. A trailing LF adds no empty last line and empty text gives no lines, so the count
// equals the number of lines written.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A record line without its time, after checking the time's form: "[<time> INFO  ...".
std::string untimed(const std::string& line) {
    // The stamp "[", date T time "Z" and a space is 22 characters, so substr(22) leaves "LEVEL
    // target] message". A line without the stamp is marked so that a comparison fails visibly
    // instead of being cut at random.
    static const std::regex kStamp(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )");
    if (!std::regex_search(line, kStamp)) return "<no timestamp> " + line;
    return line.substr(22);
}

// Gives each test its own folder and captures standard error in a file.
class InitLoggingTest : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place, so the string must be writable. stderr is flushed first
    // so buffered output reaches the real standard error. Descriptor 2 is then pointed at a
    // truncated file. The capture descriptor can be closed because dup2 keeps its own copy.
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "corvane-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        data_dir_ = root_ / "share" / "app.corvane.Corvane";
        stderr_path_ = root_ / "stderr.txt";
        std::fflush(stderr);
        saved_stderr_ = dup(STDERR_FILENO);
        const int capture = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(capture, 0);
        dup2(capture, STDERR_FILENO);
        ::close(capture);
    }

    // Logging is switched off first so that nothing writes to the captured file or the removed
    // folder. Then standard error is restored and the folder is removed, ignoring any error.
    void TearDown() override {
        log::install(log::Filter::parse("off"), log::Style::Auto, [](std::string_view) {});
        dup2(saved_stderr_, STDERR_FILENO);
        ::close(saved_stderr_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path log_path() const { return data_dir_ / "corvane.log"; }
    std::string log_text() const { return read_file(log_path()); }
    std::string stderr_text() const { return read_file(stderr_path_); }
    std::string first_line() const {
        // The startup record without its time. Two spaces pad INFO to five characters, the width
        // used by ERROR.
        return "INFO  corvane_lib] Corvane 0.1.0 starting; log file: " + log_path().string();
    }

    fs::path root_;
    fs::path data_dir_;
    fs::path stderr_path_;
    int saved_stderr_ = -1;
};

// The debug record falls below the default filter, so both outputs hold exactly the startup line
// and the warning.
TEST_F(InitLoggingTest, CreatesTheFolderAndWritesEveryLineToFileAndStandardError) {
    init_logging(data_dir_, Environment{});
    log::warn("corvane_lib::config", "no config.toml found \u2014 using defaults");
    log::debug("corvane_lib", "below the default filter");

    const std::vector<std::string> expected = {first_line(),
                                               "WARN  corvane_lib::config] no config.toml found \u2014 using defaults"};
    for (const std::string& text : {log_text(), stderr_text()}) {
        std::vector<std::string> lines;
        for (const std::string& line : split_lines(text)) lines.push_back(untimed(line));
        EXPECT_EQ(lines, expected);
    }
}

// The data folder holds dictated text (settings, corrections, the log): at start it is made
// private, with every folder in it, also when an earlier version left it open to others; the
// log file is written 0600.
TEST_F(InitLoggingTest, MakesTheDataFolderPrivateAndWritesTheLogPrivately) {
    // Keeps only the permission bits. If stat fails, the zeroed struct gives 0.
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    // With umask 022, new folders would be 0755 and files 0644, so getting 0700 and 0600 shows the
    // modes are set explicitly. The second round loosens the folder, the nested models and
    // crashes/pending folders, and the log to 0755 and 0644. A second init_logging must then make
    // each of them private again.
    const mode_t old_mask = ::umask(022);
    init_logging(data_dir_, Environment{});
    EXPECT_EQ(mode_of(data_dir_), 0700u);
    EXPECT_EQ(mode_of(log_path()), 0600u);

    log::install(log::Filter::parse("off"), log::Style::Auto, [](std::string_view) {});
    for (const fs::path& dir : {data_dir_, data_dir_ / "models", data_dir_ / "crashes" / "pending"}) {
        fs::create_directories(dir);
    }
    for (const fs::path& dir :
         {data_dir_, data_dir_ / "models", data_dir_ / "crashes", data_dir_ / "crashes" / "pending"}) {
        ::chmod(dir.c_str(), 0755);
    }
    ::chmod(log_path().c_str(), 0644);
    init_logging(data_dir_, Environment{});
    ::umask(old_mask);
    for (const fs::path& dir :
         {data_dir_, data_dir_ / "models", data_dir_ / "crashes", data_dir_ / "crashes" / "pending"}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    EXPECT_EQ(mode_of(log_path()), 0600u);
}

// kRotateAbove is the limit. A file one byte over it is moved to corvane.log.old, replacing the
// earlier "previous run", and the new log holds only the startup line. A file exactly at the limit
// is kept and appended to, and the .old file is left alone.
TEST_F(InitLoggingTest, RotatesOnlyAFileLargerThanTheThreshold) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    for (const Case& c : {Case{kRotateAbove + 1, true}, Case{kRotateAbove, false}}) {
        SCOPED_TRACE(c.size);
        fs::create_directories(data_dir_);
        // c.size - 1 bytes of 'x' plus an LF make the file exactly c.size bytes long and end in a
        // whole line.
        const std::string earlier = std::string(c.size - 1, 'x') + "\n";
        std::ofstream(log_path(), std::ios::binary) << earlier;
        std::ofstream(data_dir_ / "corvane.log.old", std::ios::binary) << "previous run";

        init_logging(data_dir_, Environment{});

        const std::string log = log_text();
        const std::string old = read_file(data_dir_ / "corvane.log.old");
        if (c.rotated) {
            EXPECT_EQ(old, earlier);
            EXPECT_EQ(split_lines(log).size(), 1u);
            EXPECT_EQ(untimed(log.substr(0, log.size() - 1)), first_line());
        } else {
            EXPECT_EQ(old, "previous run");
            ASSERT_GT(log.size(), c.size);
            EXPECT_EQ(log.substr(0, c.size), earlier);
            // The appended startup record runs from offset c.size to the end, minus its final LF.
            EXPECT_EQ(untimed(log.substr(c.size, log.size() - c.size - 1)), first_line());
        }
        fs::remove_all(data_dir_);
    }
}

// A folder in the log file's place makes opening the file fail. Logging goes on to standard error
// alone, and the folder is left where it was.
TEST_F(InitLoggingTest, LogsToStandardErrorOnlyWhenTheFileCannotBeOpened) {
    fs::create_directories(log_path());  // a folder where the log file belongs
    init_logging(data_dir_, Environment{});
    log::error("corvane_lib", "still reported");

    const std::vector<std::string> lines = split_lines(stderr_text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(untimed(lines[0]), first_line());
    EXPECT_EQ(untimed(lines[1]), "ERROR corvane_lib] still reported");
    EXPECT_TRUE(fs::is_directory(log_path()));
}

// A plain file where a parent folder must be makes folder creation fail. Records still reach
// standard error.
TEST_F(InitLoggingTest, LogsToStandardErrorOnlyWhenTheFolderCannotBeCreated) {
    std::ofstream(root_ / "blocker") << "a file where a folder must be";
    data_dir_ = root_ / "blocker" / "app.corvane.Corvane";
    init_logging(data_dir_, Environment{});
    log::warn("corvane_lib", "still reported");

    const std::vector<std::string> lines = split_lines(stderr_text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(untimed(lines[1]), "WARN  corvane_lib] still reported");
}

// The startup line is an INFO record, so the "warn" filter drops it and the file holds only the
// warning.
TEST_F(InitLoggingTest, WarnFilterDropsTheFirstLineButKeepsWarnings) {
    init_logging(data_dir_, Environment{"warn", std::nullopt});
    log::info("corvane_lib", "not shown");
    log::warn("corvane_lib::config", "no config.toml found \u2014 using defaults");

    const std::vector<std::string> lines = split_lines(log_text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(untimed(lines[0]), "WARN  corvane_lib::config] no config.toml found \u2014 using defaults");
}

// A bare level sets the default. "target=level" covers that target and its "::" children, and the
// longest match wins, so vad=error hides a warning. "corvane_lib::pipelines" is not a child of the
// pipeline target and falls back to warn, which drops its debug record. An invalid directive is
// skipped and reported as a warning, which passes the warn default.
TEST_F(InitLoggingTest, ModuleDirectivesOverrideTheBareLevel) {
    init_logging(data_dir_, Environment{"warn,corvane_lib::pipeline=debug,corvane_lib::pipeline::vad=error,bogus=x",
                                        std::nullopt});
    log::debug("corvane_lib::pipeline", "a");
    log::warn("corvane_lib::pipeline::vad", "b");
    log::debug("corvane_lib::pipelines", "c");
    log::info("corvane_lib", "d");

    std::vector<std::string> lines;
    for (const std::string& line : split_lines(log_text())) lines.push_back(untimed(line));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "WARN  corvane_lib] ignoring invalid directive \"bogus=x\" in CORVANE_LOG",
                         "DEBUG corvane_lib::pipeline] a",
                     }));
}

// Only "always" adds ANSI escapes, and the file's record then starts with one. Unset, "never",
// "auto" and empty add none. Between cases the folder is removed and the captured standard error
// is truncated and rewound, so each case reads only its own output.
TEST_F(InitLoggingTest, OnlyTheAlwaysStyleWritesColourCodes) {
    struct Case {
        std::optional<std::string> style;
        bool coloured;
    };
    const Case cases[] = {{"always", true}, {std::nullopt, false}, {"never", false}, {"auto", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style.value_or("<unset>"));
        init_logging(data_dir_, Environment{std::nullopt, c.style});
        log::warn("corvane_lib", "styled");
        EXPECT_EQ(log_text().find("\x1b["), c.coloured ? 0u : std::string::npos);
        EXPECT_EQ(stderr_text().find("\x1b[") != std::string::npos, c.coloured);
        fs::remove_all(data_dir_);
        ASSERT_EQ(ftruncate(STDERR_FILENO, 0), 0);
        lseek(STDERR_FILENO, 0, SEEK_SET);
    }
}

// Each line after an LF is indented four spaces and has no time or level.
TEST_F(InitLoggingTest, MessageWithTwoLineFeedsTakesThreeIndentedLines) {
    init_logging(data_dir_, Environment{"warn", std::nullopt});
    log::warn("corvane_lib", "first\nsecond\nthird");
    const std::vector<std::string> lines = split_lines(log_text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(untimed(lines[0]), "WARN  corvane_lib] first");
    EXPECT_EQ(lines[1], "    second");
    EXPECT_EQ(lines[2], "    third");
}

// Eight threads each write 200 records of two lines. Every head line must be followed directly by
// its own tail, in both outputs. The untimed prefix "WARN  corvane_lib] record " is 26 characters,
// so substr(26) gives the "t i" pair to match.
TEST_F(InitLoggingTest, RecordsFromManyThreadsNeverInterleave) {
    init_logging(data_dir_, Environment{"warn", std::nullopt});
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) log::warn("corvane_lib", "record {} {}\ntail {} {}", t, i, t, i);
        });
    }
    for (auto& thread : threads) thread.join();

    for (const std::string& text : {log_text(), stderr_text()}) {
        const std::vector<std::string> lines = split_lines(text);
        ASSERT_EQ(lines.size(), 2u * kThreads * kEach);
        for (std::size_t i = 0; i < lines.size(); i += 2) {
            const std::string head = untimed(lines[i]);
            ASSERT_TRUE(head.starts_with("WARN  corvane_lib] record ")) << head;
            ASSERT_EQ("    tail " + head.substr(26), lines[i + 1]);
        }
    }
}

// -1 and 9999 are not open descriptors. write still reports all 4 bytes, flush still succeeds, and
// the text reaches standard error both times.
TEST_F(InitLoggingTest, TeeReportsEverythingWrittenWhateverTheFile) {
    for (int fd : {-1, 9999}) {
        Tee tee(fd);
        EXPECT_EQ(tee.write("abc\n"), 4u);
        EXPECT_TRUE(tee.flush());
    }
    EXPECT_EQ(stderr_text(), "abc\nabc\n");
}

// Everything the pipe holds now.
std::string drain(int fd) {
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
}

// The pipe is filled until the non-blocking write fails, then one page is read back, leaving
// exactly 4096 bytes free. The three-page record only partly fits, yet write reports its full
// length. The next write must first send an LF that ends the cut record, so that "next" starts on
// its own line.
TEST_F(InitLoggingTest, ARecordCutShortDoesNotSwallowTheNext) {
    // A non-blocking pipe with one page free stands in for a disk that fills up mid-record.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    const std::string page(4096, '.');
    while (::write(pipe_fds[1], page.data(), page.size()) > 0) {}
    ASSERT_EQ(::read(pipe_fds[0], std::string(page).data(), page.size()), 4096);

    const Tee tee(pipe_fds[1]);
    const std::string long_record = std::string(3 * 4096, 'x') + "\n";
    EXPECT_EQ(tee.write(long_record), long_record.size());
    const std::string before = drain(pipe_fds[0]);
    // Only a run of x's got in; the record's own LF did not.
    ASSERT_TRUE(before.ends_with('x')) << "the record was cut short";
    tee.write("next\n");
    tee.write("after\n");
    EXPECT_EQ(drain(pipe_fds[0]), "\nnext\nafter\n");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// If the existing log ends without an LF, as "cut off" does, one is added before the startup
// record. A whole line or an empty file gets none. expected_start ends at '[', so starting the
// substring one character earlier lands on the record.
TEST_F(InitLoggingTest, AStartAfterACutLineBeginsOnANewLine) {
    for (const std::string& earlier : {std::string("cut off"), std::string("whole\n"), std::string()}) {
        fs::create_directories(data_dir_);
        std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << earlier;
        init_logging(data_dir_, Environment{});
        const std::string text = log_text();
        const std::string expected_start = earlier == "cut off" ? "cut off\n[" : earlier + "[";
        EXPECT_TRUE(text.starts_with(expected_start)) << text;
        EXPECT_EQ(untimed(split_lines(text.substr(expected_start.size() - 1)).at(0)), first_line());
    }
}

// from_process reads CORVANE_LOG and CORVANE_LOG_STYLE, and an unset style gives nullopt.
// CORVANE_LOG is unset afterwards so it does not reach later tests in the same process.
TEST(EnvironmentTest, ReadsBothVariables) {
    setenv("CORVANE_LOG", "debug", 1);
    unsetenv("CORVANE_LOG_STYLE");
    Environment env = Environment::from_process();
    EXPECT_EQ(env.filter, "debug");
    EXPECT_EQ(env.style, std::nullopt);
    unsetenv("CORVANE_LOG");
}

}  // namespace
}  // namespace corvane::init_logging
