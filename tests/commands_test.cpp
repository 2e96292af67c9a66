#include "commands.h"
#include "fakes/scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using corvane::commands::save_tracker;
using corvane::commands::save_tracker_to;
using corvane::hotwords::CorrectionTracker;

namespace {

class SaveTracker : public ::testing::Test {
protected:
    static std::string read(const std::filesystem::path& path) {
        return corvane::testing::ScratchDir::read(path).value_or("");
    }

    corvane::testing::ScratchDir scratch_;
    const std::filesystem::path dir_ = scratch_ / "t";  // not created: saving must create it
};

}  // namespace

TEST_F(SaveTracker, WritesTheCompactFileIntoMissingFolders) {
    CorrectionTracker tracker;
    for (int i = 0; i < 3; ++i) tracker.record("john", "Jon");
    const auto path = dir_ / "data" / "corrections.json";
    ASSERT_TRUE(save_tracker_to(tracker, path).ok());
    EXPECT_EQ(read(path), "{\"counts\":{\"john\\u0001Jon\":3},\"dismissed\":[]}");

    // Saved again after a change: the file is replaced whole, and nothing else is left behind.
    tracker.dismiss("john", "Jon");
    ASSERT_TRUE(save_tracker_to(tracker, path).ok());
    EXPECT_EQ(read(path), "{\"counts\":{\"john\\u0001Jon\":3},\"dismissed\":[\"john\\u0001Jon\"]}");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "data"), {}), 1);

    EXPECT_EQ(CorrectionTracker::load(path).dismissed(), tracker.dismissed());
}

TEST_F(SaveTracker, ReportsAFolderThatCannotBeCreated) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "data") << "a file where the folder must be";
    CorrectionTracker tracker;
    tracker.record("a", "b");
    const auto saved = save_tracker_to(tracker, dir_ / "data" / "corrections.json");
    ASSERT_FALSE(saved.ok());
    EXPECT_FALSE(saved.error().chain().empty());
    EXPECT_EQ(read(dir_ / "data"), "a file where the folder must be");
}

TEST_F(SaveTracker, WritesIntoTheDataDirectory) {
    CorrectionTracker tracker;
    tracker.dismiss("a", "b");
    const auto saved = save_tracker(tracker, [this] { return dir_ / "share" / "app.corvane.Corvane"; });
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    EXPECT_EQ(read(dir_ / "share" / "app.corvane.Corvane" / "corrections.json"),
              "{\"counts\":{},\"dismissed\":[\"a\\u0001b\"]}");
}
