/*
 * Captures every line the process-wide logger writes into a shared, mutex-guarded list, with the
 * leading bracketed timestamp removed, and answers queries over a copy of that list. The sink
 * lambda holds its own shared pointer to the list, so the storage it writes to stays alive as long
 * as the logger keeps the sink, even after the capture itself is destroyed.
 */
#include "fakes/log_capture.h"

#include <algorithm>

#include "util/logger.h"

namespace corvane::testing {

LogCapture::LogCapture(std::string_view filter) : lines_(std::make_shared<Lines>()) {
    log::install(log::Filter::parse(filter), log::Style::Never, [lines = lines_](std::string_view line) {
        // Drop the timestamp: "[<time> LEVEL target] message\n" → "LEVEL target] message".
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // Only a line that starts with '[' loses its first word: "[12:00:01 INFO net] up" becomes
        // "INFO net] up"; a line with no space is kept whole.
        if (const auto space = text.find(' '); !text.empty() && text.front() == '[' && space != std::string::npos) {
            text = text.substr(space + 1);
        }
        std::lock_guard lock(lines->mutex);
        lines->lines.push_back(std::move(text));
    });
}

LogCapture::~LogCapture() {
    // Swapping in a sink that drops everything stops later log calls from reaching this capture's
    // list.
    log::install(log::Filter::parse("off"), log::Style::Never, [](std::string_view) {});
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->lines;
}

bool LogCapture::has(std::string_view level, std::string_view target, std::string_view message) const {
    const std::string middle = std::string(target) + "] " + std::string(message);
    for (const std::string& line : lines()) {
        // A match needs the level as a prefix and "target] message" ending the line exactly:
        // has("INFO", "net", "up") matches "INFO net] up" but not "INFO net] up again".
        if (!line.starts_with(level)) continue;
        const auto at = line.find(middle);
        if (at != std::string::npos && at + middle.size() == line.size()) return true;
    }
    return false;
}

std::size_t LogCapture::count_containing(std::string_view text) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

void LogCapture::clear() {
    std::lock_guard lock(lines_->mutex);
    lines_->lines.clear();
}

}  // namespace corvane::testing
