#pragma once

namespace corvane::init_logging {

// Opens the log file in the data directory (rotating a large one) and installs the logger.
void init_logging();

}  // namespace corvane::init_logging
