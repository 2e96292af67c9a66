/*
 * Installs a process-wide log sink that appends every line passing the filter to a mutex-guarded
 * shared vector, which tests then read back, search or empty.
 */
#include "fakes/captured_log.h"

#include <algorithm>
#include <memory>

#include "util/logger.h"

namespace corvane::fakes {

CapturedLog::CapturedLog(std::string_view filter) : state_(std::make_shared<State>()) {
    log::install(log::Filter::parse(filter), log::Style::Never,
                 [state = state_](std::string_view line) {
                     std::lock_guard lock(state->mutex);
                     state->lines.emplace_back(line);
                 });
}

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool CapturedLog::contains(std::string_view text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

void CapturedLog::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace corvane::fakes
