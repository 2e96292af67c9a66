#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string_view>

// The process-wide logging facade. Every module logs with a level and a target, the path of
// the module that logs ("corvane_lib", "corvane_lib::pipeline", ...). Records below the filter
// are dropped before they are formatted.
namespace corvane::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
// The most verbose level the installed filter lets through anywhere (0 before a logger is
// installed): most records are rejected by this one load, without a call.
extern std::atomic<int> max_level;
bool enabled_by_filter(Level level, std::string_view target);
}  // namespace detail

// True when a record of this level and target passes the installed filter.
inline bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) > detail::max_level.load(std::memory_order_relaxed)) return false;
    return detail::enabled_by_filter(level, target);
}
// Hands a finished message to the installed logger (a no-op before one is installed, see
// util/logger.h).
void write(Level level, std::string_view target, std::string_view message);

// Logging never fails its caller: a record whose formatting throws is dropped.
template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) {
        try {
            write(level, target, fmt::format(format, std::forward<Args>(args)...));
        } catch (...) {}
    }
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::Error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace corvane::log
