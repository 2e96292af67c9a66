#pragma once

#include <unistd.h>

#include <algorithm>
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

// The slowdown a fair scheduler alone imposes on `threads` threads of work while `busy` other
// threads keep processors busy: once there are more runnable threads than processors, each gets
// processors / (threads + busy) of one, so no build can do better than this ratio to the quiet run.
inline double fair_share_floor(int threads, int busy) {
    const long processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    return std::max(1.0, static_cast<double>(threads + busy) / static_cast<double>(processors));
}

}  // namespace corvane::bench
