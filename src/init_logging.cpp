#include "init_logging.h"

namespace corvane::init_logging {

void init_logging() {}

}  // namespace corvane::init_logging
