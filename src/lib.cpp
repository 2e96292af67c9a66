#include "lib.h"

#include "config.h"
#include "init_logging.h"
#include "util/log.h"

namespace corvane {

namespace {
constexpr const char* kTarget = "corvane_lib";
}

int run(int /*argc*/, char** /*argv*/) {
    init_logging::init_logging(config::data_dir());
    log::error(kTarget, "the application shell is not built yet");
    return 1;
}

}  // namespace corvane
