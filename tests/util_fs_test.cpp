/*
 * Tests the file helpers: private folders and files whatever the umask, atomic writes through a
 * temporary renamed onto the target, in-place writes, and reads that give the system's error text
 * on failure. Each test works in a fresh scratch folder held by the fixture, and root_ is its
 * path. Atomic writes also clear stale temporaries of the same file left by processes that have
 * ended. A failed write leaves the folder as it was.
 */
#include "fakes/scratch_dir.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvane::util;
namespace fs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
protected:
    // The temporary stream is flushed and closed at the end of the statement, so the bytes are on
    // disk before the next line.
    static void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    // The names are sorted, so directory order does not matter when lists are compared.
    std::vector<std::string> names_in(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    corvane::testing::ScratchDir scratch_;
    // root_ is a reference into scratch_ and is declared after it, so scratch_ is built first.
    const fs::path& root_ = scratch_.path();
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the low twelve bits: permissions plus setuid, setgid and sticky. A failed stat leaves
    // st zeroed, so a missing path reads as 0.
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(FsTest, CreateDirAllMakesEveryMissingFolderPrivate) {
    // With umask 022 a plain mkdir gives 0755, so expecting 0700 shows that create_dir_all sets
    // the mode itself. The mask is restored before any assertion can end the test.
    const mode_t old_mask = ::umask(022);
    const fs::path deep = root_ / "a" / "b" / "c";
    auto made = create_dir_all(deep);
    ::umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.error().chain();
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(mode_of(root_ / "a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);

    EXPECT_TRUE(create_dir_all(deep).ok());  // already there
    // A trailing separator and an empty path both count as success.
    EXPECT_TRUE(create_dir_all(root_ / "a" / "b" / "c" / "").ok());
    EXPECT_TRUE(create_dir_all("").ok());
}

// Whatever the umask, every file written is readable by its owner only; a file or leftover
// temporary that an earlier version wrote with wider bits loses them when written again.
TEST_F(FsTest, EveryWrittenFileIsPrivate) {
    // Under umask 0, new files would be 0666, so the expected 0600 must come from the helpers. The
    // leftover temporary starts at 0666 and the in-place file at 0644.
    const mode_t old_mask = ::umask(0);
    const fs::path atomic = root_ / "new" / "stats.json";
    const fs::path via = root_ / "settings.json";
    const fs::path via_temp = root_ / "settings.json.tmp";
    const fs::path in_place = root_ / "in-place.json";
    put(via_temp, "left over");
    put(in_place, "old");
    ::chmod(via_temp.c_str(), 0666);
    ::chmod(in_place.c_str(), 0644);
    EXPECT_TRUE(write_atomic(atomic, "{}").ok());
    // The second write replaces an existing target.
    EXPECT_TRUE(write_atomic(atomic, "{}").ok());
    EXPECT_TRUE(write_atomic_via(via, via_temp, "{}").ok());
    EXPECT_TRUE(write_in_place(in_place, "{}").ok());
    ::umask(old_mask);
    // The folder that write_atomic created for the file is private too.
    EXPECT_EQ(mode_of(root_ / "new"), 0700u);
    for (const fs::path& file : {atomic, via, in_place}) EXPECT_EQ(mode_of(file), 0600u) << file;
}

// A data folder that an earlier version created readable by others is made private at start,
// with every folder in it; files keep their modes (the folder already shuts them away), and a
// link to a folder elsewhere is not followed.
TEST_F(FsTest, CreatePrivateFolderTightensAnExistingTreeWithoutFollowingLinks) {
    const fs::path data = root_ / "data";
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(data / "models" / "parakeet");
    fs::create_directories(data / "crashes" / "pending");
    fs::create_directories(elsewhere);
    put(data / "settings.json", "{}");
    fs::create_directory_symlink(elsewhere, data / "linked");
    for (const fs::path& dir : {data, data / "models", data / "models" / "parakeet", data / "crashes",
                                data / "crashes" / "pending", elsewhere}) {
        ::chmod(dir.c_str(), 0755);
    }
    ::chmod((data / "settings.json").c_str(), 0644);

    // Every real folder inside drops from 0755 to 0700. The folder reached through the linked
    // symlink keeps 0755, and settings.json stays 0644.
    ASSERT_TRUE(create_private_folder(data).ok());
    for (const fs::path& dir :
         {data, data / "models", data / "models" / "parakeet", data / "crashes", data / "crashes" / "pending"}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    EXPECT_EQ(mode_of(elsewhere), 0755u);
    EXPECT_EQ(mode_of(data / "settings.json"), 0644u);

    const fs::path fresh = root_ / "fresh" / "app";
    // The missing parents of a fresh path are created.
    ASSERT_TRUE(create_private_folder(fresh).ok());
    EXPECT_EQ(mode_of(fresh), 0700u);
    put(root_ / "file", "x");
    // A regular file at the path is an error.
    EXPECT_FALSE(create_private_folder(root_ / "file").ok());
}

TEST_F(FsTest, CreateDirAllFailsWhereAFileIsInTheWay) {
    put(root_ / "file", "x");
    auto onto = create_dir_all(root_ / "file");
    ASSERT_FALSE(onto.ok());
    // outer() gives the system's error text: "File exists" when the file is the target itself,
    // "Not a directory" when it stands in the path.
    EXPECT_EQ(onto.error().outer(), "File exists");
    auto below = create_dir_all(root_ / "file" / "sub" / "deeper");
    ASSERT_FALSE(below.ok());
    EXPECT_EQ(below.error().outer(), "Not a directory");

    EXPECT_TRUE(create_parent_dirs(root_ / "x" / "y" / "settings.json").ok());
    EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));
    EXPECT_FALSE(fs::exists(root_ / "x" / "y" / "settings.json"));
    // A bare file name has no parent to create, and the call succeeds.
    EXPECT_TRUE(create_parent_dirs("settings.json").ok());
}

TEST_F(FsTest, WriteAtomicCreatesParentsReplacesTheTargetAndLeavesNoTemporary) {
    const fs::path target = root_ / "data" / "settings.json";
    ASSERT_TRUE(write_atomic(target, "first").ok());
    EXPECT_EQ(*read_file(target), "first");
    // The explicit length keeps the embedded NUL, and all 15 bytes must come back.
    ASSERT_TRUE(write_atomic(target, std::string("second\0with nul", 15)).ok());
    EXPECT_EQ(*read_file(target), std::string("second\0with nul", 15));
    // Empty content gives an empty file rather than no file.
    ASSERT_TRUE(write_atomic(target, "").ok());
    EXPECT_EQ(*read_file(target), "");
    EXPECT_EQ(names_in(root_ / "data"), std::vector<std::string>{"settings.json"});
}

TEST_F(FsTest, WriteAtomicRemovesOnlyTheStaleTemporariesOfItsOwnFile) {
    // The id of a process that has ended.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string gone = std::to_string(child);
    const std::string alive = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());

    const std::vector<std::string> stale = {".stats.json." + gone + "-0-1a2b3c.tmp",
                                            ".stats.json." + gone + "-17-0.tmp"};
    // A name is kept if any one part differs: a live or own pid, another file's name, a missing
    // leading dot, an extra suffix, no pid field, a non-numeric middle or a non-hex last field.
    const std::vector<std::string> kept = {
        ".stats.json." + alive + "-0-1a2b3c.tmp",  // its process still runs
        ".stats.json." + own + "-0-1a2b3c.tmp",    // this process's own may be in use
        ".settings.json." + gone + "-0-1.tmp",     // another file's
        ".stats.json." + gone + "-0-1.tmp.keep",
        "stats.json." + gone + "-0-1.tmp",
        ".stats.json.tmp",
        ".stats.json." + gone + "-x-1.tmp",
        ".stats.json." + gone + "-0-XYZ.tmp",
        "stats.json.tmp",
        "notes.txt",
    };
    for (const auto& name : stale) put(root_ / name, "left over");
    for (const auto& name : kept) put(root_ / name, "someone's");

    ASSERT_TRUE(write_atomic(root_ / "stats.json", "{}").ok());
    auto expected = kept;
    expected.push_back("stats.json");
    std::sort(expected.begin(), expected.end());
    // Only the two stale names are gone, and stats.json has been added.
    EXPECT_EQ(names_in(root_), expected);
}

TEST_F(FsTest, FailedAtomicWriteLeavesTargetAndFolderAsTheyWere) {
    // A folder where the file should be: the rename fails.
    const fs::path target = root_ / "settings.json";
    // The folder at the target makes the final rename fail.
    fs::create_directory(target);
    put(target / "inside", "keep");
    auto written = write_atomic(target, "new");
    ASSERT_FALSE(written.ok());
    EXPECT_FALSE(written.error().outer().empty());
    EXPECT_EQ(*read_file(target / "inside"), "keep");
    // The temporary written before the rename is removed, so only the folder remains.
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});

    // A file where a parent folder should be.
    put(root_ / "blocker", "x");
    // Both writers fail when a parent folder cannot be created.
    EXPECT_FALSE(write_atomic(root_ / "blocker" / "stats.json", "{}").ok());
    EXPECT_FALSE(write_in_place(root_ / "blocker" / "stats.json", "{}").ok());
}

TEST_F(FsTest, WriteAtomicViaUsesTheNamedTemporary) {
    const fs::path target = root_ / "settings.json";
    const fs::path temp = root_ / "settings.json.tmp";
    // The stale temporary is longer than the new content. A target reading exactly "new" shows the
    // temporary was truncated before use.
    put(temp, "stale leftover that is longer");
    put(target, "old");
    ASSERT_TRUE(write_atomic_via(target, temp, "new").ok());
    EXPECT_EQ(*read_file(target), "new");
    // The temporary has been renamed onto the target.
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FsTest, ConcurrentAtomicWritersNeverMixTheirBytes) {
    const fs::path target = root_ / "shared.json";
    std::vector<std::string> contents;
    // Eight contents of 64 KiB, each made of one letter, so any mixing between writers would show.
    for (int i = 0; i < 8; ++i) contents.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round) EXPECT_TRUE(write_atomic(target, contents[i]).ok());
        });
    }
    for (auto& w : writers) w.join();
    const std::string final_content = *read_file(target);
    // The final file equals one writer's whole content, and none of the 80 writes left a temporary
    // behind.
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"shared.json"});
}

TEST_F(FsTest, WriteInPlaceTruncatesAndCreatesParents) {
    const fs::path target = root_ / "nested" / "stats.json";
    ASSERT_TRUE(write_in_place(target, "a long first content").ok());
    // Writing shorter content over longer must leave no tail of the old content.
    ASSERT_TRUE(write_in_place(target, "short").ok());
    EXPECT_EQ(*read_file(target), "short");
    // No temporary appears, because the file is written where it stands.
    EXPECT_EQ(names_in(root_ / "nested"), std::vector<std::string>{"stats.json"});
}

TEST_F(FsTest, ReadingReportsMissingFilesFoldersAndInvalidUtf8) {
    auto missing = read_file(root_ / "nope");
    ASSERT_FALSE(missing.ok());
    // The messages are the system's texts for ENOENT and EISDIR.
    EXPECT_EQ(missing.error().outer(), "No such file or directory");
    auto folder = read_file(root_);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().outer(), "Is a directory");

    // 300 KiB of ASCII followed by multi-byte UTF-8 must come back whole.
    std::string big(300 * 1024, 'x');
    big += "日本語";
    put(root_ / "big.txt", big);
    EXPECT_EQ(*read_utf8_file(root_ / "big.txt"), big);

    // The lone byte 0xE9 is é in Latin-1 but is not valid UTF-8. read_file returns the raw bytes,
    // and read_utf8_file refuses them.
    put(root_ / "latin1.txt", "caf\xe9");
    EXPECT_EQ(*read_file(root_ / "latin1.txt"), "caf\xe9");
    auto not_utf8 = read_utf8_file(root_ / "latin1.txt");
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().outer(), "stream did not contain valid UTF-8");
    // A missing file also fails through read_utf8_file.
    EXPECT_FALSE(read_utf8_file(root_ / "nope").ok());
}
