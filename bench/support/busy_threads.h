#pragma once

#include <fstream>

#include "support/busy_machine.h"

namespace corvane::bench {

// The one-minute load average, printed beside every figure taken on a shared machine.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

using BusyThreads = corvane::testing::BusyThreads;

}  // namespace corvane::bench
