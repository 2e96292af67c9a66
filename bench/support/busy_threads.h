#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/busy_machine.h"

extern char** environ;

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

// Busy threads of another program in a session of its own, as a build started from a terminal is.
// With autogroup scheduling (Debian's default) the kernel shares the processors between sessions
// first and between the threads of a session after, so such a load competes with a program unlike
// busy threads inside it. Spinning shell loops, one per thread; all are killed (as one process
// group) when the object goes.
class BusyProgram {
public:
    explicit BusyProgram(int threads) {
        const std::string script =
            "i=0; while [ $i -lt " + std::to_string(threads) + " ]; do (while :; do :; done) & i=$((i+1)); done; wait";
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        const int failed = posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, const_cast<char* const*>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        // A figure labelled as loaded must not be taken on a quiet machine.
        if (failed != 0) throw std::runtime_error("could not start the busy program: /bin/sh did not start");
    }
    ~BusyProgram() {
        kill(-pid_, SIGKILL);  // the session's leader leads its process group: the loops go with it
        waitpid(pid_, nullptr, 0);
    }
    BusyProgram(const BusyProgram&) = delete;
    BusyProgram& operator=(const BusyProgram&) = delete;

private:
    pid_t pid_ = -1;
};

// `busy` threads keeping processors busy: inside this process, or `apart` in another session.
class BusyLoad {
public:
    BusyLoad(int busy, bool apart) {
        if (apart) {
            program_.emplace(busy);
        } else {
            threads_.emplace(static_cast<unsigned>(busy));
        }
    }

private:
    std::optional<BusyThreads> threads_;
    std::optional<BusyProgram> program_;
};

}  // namespace corvane::bench
