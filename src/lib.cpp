#include "lib.h"

#include "config.h"
#include "crashes/crashes.h"
#include "init_logging.h"
#include "util/log.h"

namespace corvane {

namespace {
constexpr const char* kTarget = "corvane_lib";
}

int run(int /*argc*/, char** /*argv*/) {
    // First of all, so that a programming error anywhere in start-up is recorded.
    const crashes::ClientGuard crash_client = crashes::init_sentry_at(crashes::pending_dir());
    init_logging::init_logging(config::data_dir());
    log::error(kTarget, "the application shell is not built yet");
    return 1;
}

}  // namespace corvane
