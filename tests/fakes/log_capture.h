#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// Installs a process-wide logger (level "info" unless given) that keeps every line, so a test
// can look for what was logged. Lines are "LEVEL target] message" without the timestamp.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "info");
    ~LogCapture();  // installs a logger that drops everything

    std::vector<std::string> lines() const;
    // True when some line has this level and target and ends with the message.
    bool has(std::string_view level, std::string_view target, std::string_view message) const;
    std::size_t count_containing(std::string_view text) const;
    void clear();

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> lines_;
};

}  // namespace corvane::testing
