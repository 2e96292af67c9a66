#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_tree.h"

// Processor time of a process and of the processes it started.
namespace corvane::bench {

// `root` and every process below it.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> out{root};
    for (pid_t pid : testing::descendants(root)) out.push_back(pid);
    return out;
}

// Seconds on a processor of `pid`, its ended threads included; 0 for a process gone. The kernel
// counts it in clock ticks (usually 10 ms).
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The name in parentheses may hold spaces: the fields are counted from its closing one.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) fields >> field;  // state ... cmajflt
    unsigned long long user_ticks = 0, system_ticks = 0;
    if (!(fields >> user_ticks >> system_ticks)) return 0;
    return static_cast<double>(user_ticks + system_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (pid_t pid : pids) sum += cpu_seconds(pid);
    return sum;
}

}  // namespace corvane::bench
