#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace corvane::testing {

// Saves what the screen of DISPLAY shows as screenshots/<name>.png in the build tree, for a
// person to look at; a failure to save fails the test.
inline void screenshot(const std::string& name) {
    const auto dir = std::filesystem::path(CORVANE_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (name + ".png")).string();
    ChildProcess import({.argv = {"import", "-window", "root", path}});
    EXPECT_EQ(import.exit_status(std::chrono::seconds(30)), 0) << "screenshot " << path;
}

}  // namespace corvane::testing
