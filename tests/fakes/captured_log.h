#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fakes {

// Installs a process-wide logger that keeps every line at warn level and above (or the given
// filter) in memory, for tests that check what was logged.
class CapturedLog {
public:
    explicit CapturedLog(std::string_view filter = "warn");

    std::vector<std::string> lines() const;
    // True when some line contains `text`.
    bool contains(std::string_view text) const;
    void clear();

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
};

}  // namespace corvane::fakes
