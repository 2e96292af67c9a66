#include "commands.h"

#include "util/fs.h"

namespace corvane::commands {

util::Result<void> save_tracker_to(const hotwords::CorrectionTracker& tracker, const std::filesystem::path& path) {
    return util::write_atomic(path, tracker.to_json());
}

}  // namespace corvane::commands
