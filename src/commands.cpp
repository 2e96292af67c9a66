#include "commands.h"

#include "config.h"
#include "util/fs.h"

namespace corvane::commands {

util::Result<void> save_tracker_to(const hotwords::CorrectionTracker& tracker, const std::filesystem::path& path) {
    return util::write_atomic(path, tracker.to_json());
}

util::Result<void> save_tracker(const hotwords::CorrectionTracker& tracker, const config::DataDirProvider& data_dir) {
    return save_tracker_to(tracker, data_dir() / hotwords::CORRECTIONS_FILE);
}

}  // namespace corvane::commands
