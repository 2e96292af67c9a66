#include "util/log.h"

#include <cstdio>
#include <string>

namespace corvane::log {

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level, std::string_view target, std::string_view message) {
    std::string line = std::string(target) + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace corvane::log
