#pragma once

#include "config.h"
#include "hotwords.h"
#include "util/result.h"

#include <filesystem>

// The commands the settings window calls, and the helpers they share.
namespace corvane::commands {

// Writes the tracker to "corrections.json" in the data directory. The callers keep the change
// in memory when this fails; the next successful save writes it.
util::Result<void> save_tracker(const hotwords::CorrectionTracker& tracker, const config::DataDirProvider& data_dir);

// Writes the tracker to `path` as a whole (temporary file, then rename), creating missing
// folders. Returns the file-system error, if any.
util::Result<void> save_tracker_to(const hotwords::CorrectionTracker& tracker, const std::filesystem::path& path);

}  // namespace corvane::commands
