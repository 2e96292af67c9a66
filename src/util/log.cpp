/*
 * Filters log records by module path and level, formats them as text records and passes each to a
 * line sink. Filter::parse turns a comma-separated directive string into per-module levels sorted
 * longest path first, plus a default level and the highest level any module allows. install wraps
 * a filter, style, sink and clock in a Logger, publishes it through an atomic pointer and stores
 * the filter's maximum in detail::max_level. write and detail::enabled_by_filter load that pointer
 * and ask its filter; replaced loggers stay alive, so a pointer another thread loaded remains
 * usable.
 */
#include "util/log.h"

#include "util/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>

namespace corvane::log {

namespace {

// A threshold of 0 lets no record with a higher level through.
constexpr int kOff = 0;

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::optional<int> parse_level(std::string_view name) {
    // A name's position is the level it stands for, with "off" at 0, so this order must match the
    // numeric order of Level; matching ignores ASCII case, so "WARN" gives 2.
    static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int level = 0; level <= static_cast<int>(Level::Trace); ++level) {
        std::string_view candidate = kNames[level];
        if (util::equals_ignoring_ascii_case(name, candidate)) {
            return level;
        }
    }
    return std::nullopt;
}

// A module covers a target equal to it or nested under it with "::": "net" covers "net" and
// "net::http" but not "network".
bool covers(std::string_view module, std::string_view target) {
    if (target.size() < module.size() || target.compare(0, module.size(), module) != 0) return false;
    return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

// Names are padded to five characters so the fields after them line up.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN ";
        case Level::Info:
            return "INFO ";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?????";
}

// Terminal colour codes, one per level; build_line follows each with kReset.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[36m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Formats the time as UTC to the second, as YYYY-MM-DDThh:mm:ssZ; gmtime_r fills a local tm, so
// concurrent calls share no state.
std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Builds "[timestamp LEVEL target] message" plus a newline. Colour is added only for
// Style::Always; Auto is written plain here. Each newline inside the message is followed by four
// spaces, so "a\nb" ends the record as "a\n    b\n", keeping continuation lines apart from new
// records.
std::string build_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                       Style style) {
    const bool colour = style == Style::Always;
    std::string line;
    line.reserve(64 + target.size() + message.size());
    if (colour) {
        line.append(kDim).append("[").append(kReset);
    } else {
        line += '[';
    }
    line += timestamp;
    line += ' ';
    if (colour) {
        line.append(level_colour(level)).append(level_name(level)).append(kReset);
    } else {
        line += level_name(level);
    }
    line += ' ';
    line += target;
    if (colour) {
        line.append(kDim).append("]").append(kReset);
    } else {
        line += ']';
    }
    line += ' ';
    for (std::size_t newline; (newline = message.find('\n')) != std::string_view::npos;) {
        line.append(message.substr(0, newline + 1)).append("    ");
        message.remove_prefix(newline + 1);
    }
    line.append(message).append("\n");
    return line;
}

class Logger {
public:
    Logger(Filter filter, Style style, LineSink sink, const util::Clock& clock)
        : filter_(std::move(filter)), style_(style), sink_(std::move(sink)), clock_(clock) {}

    const Filter& filter() const { return filter_; }

    // One record at a time, so lines from different threads never interleave.
    void log(Level level, std::string_view target, std::string_view message) {
        // The lock also guards the timestamp cache, so timestamp() runs only under it.
        std::lock_guard lock(mutex_);
        sink_(build_line(timestamp(clock_.system_now()), level, target, message, style_));
    }

private:
    const Filter filter_;
    const Style style_;
    const LineSink sink_;
    const util::Clock& clock_;
    std::mutex mutex_;

    // The text of the last second a record was logged in (records come many per second).
    const std::string& timestamp(std::chrono::system_clock::time_point when) {
        // The empty check covers the first call, when the default cached_second_ could equal the
        // current second. The returned reference stays valid only while the caller holds mutex_.
        const auto second = std::chrono::floor<std::chrono::seconds>(when);
        if (second != cached_second_ || cached_stamp_.empty()) {
            cached_second_ = second;
            cached_stamp_ = utc_timestamp(second);
        }
        return cached_stamp_;
    }
    std::chrono::sys_seconds cached_second_{};
    std::string cached_stamp_;
};

// Installed loggers are never destroyed: another thread may be writing through one.
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

std::atomic<int> detail::max_level{kOff};

// Each comma-separated directive is trimmed and empty ones skipped. A bare level name sets the
// default, the last one winning; any other bare word enables that module at trace; "module=level"
// sets one module, an empty level meaning trace. Directives with an empty module or unknown level
// go to rejected when it is given and are otherwise ignored.
Filter Filter::parse(std::string_view directives, std::vector<std::string>* rejected) {
    Filter filter;
    std::optional<int> bare_level;
    bool any_valid = false;
    while (!directives.empty()) {
        const std::size_t comma = directives.find(',');
        const std::string_view directive = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
        if (directive.empty()) continue;

        const std::size_t equals = directive.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = parse_level(directive)) {
                bare_level = level;
            } else {
                filter.modules_.push_back({std::string(directive), static_cast<int>(Level::Trace)});
            }
            any_valid = true;
            continue;
        }
        const std::string_view module = trim(directive.substr(0, equals));
        const std::string_view level_text = trim(directive.substr(equals + 1));
        const std::optional<int> level =
            level_text.empty() ? std::optional<int>(static_cast<int>(Level::Trace)) : parse_level(level_text);
        if (module.empty() || !level) {
            if (rejected != nullptr) rejected->emplace_back(directive);
            continue;
        }
        filter.modules_.push_back({std::string(module), *level});
        any_valid = true;
    }
    // Longest path first; among equal paths the later directive first, so that it wins.
    std::reverse(filter.modules_.begin(), filter.modules_.end());
    // Example: "warn,net=debug,net::http=trace,net=info" is ordered net::http, net=info,
    // net=debug, so net::http gets trace, other net targets info, and everything else warn.
    std::stable_sort(filter.modules_.begin(), filter.modules_.end(),
                     [](const Directive& a, const Directive& b) { return a.module.size() > b.module.size(); });

    // Without a bare level the default is off when some directive was valid and error when none
    // was, so an empty or fully rejected string still logs errors. max_level_ ends as the highest
    // level any target can pass.
    filter.default_level_ = bare_level.value_or(any_valid ? kOff : static_cast<int>(Level::Error));
    filter.max_level_ = filter.default_level_;
    for (const Directive& d : filter.modules_) filter.max_level_ = std::max(filter.max_level_, d.level);
    return filter;
}

// The first covering directive decides, and the sort makes it the most specific module. A record
// passes when its level is at most the threshold.
bool Filter::enabled(Level level, std::string_view target) const {
    const int wanted = static_cast<int>(level);
    for (const Directive& d : modules_) {
        if (covers(d.module, target)) return wanted <= d.level;
    }
    return wanted <= default_level_;
}

Style parse_style(std::optional<std::string_view> value) {
    // A missing value or any other word gives Auto; the comparison is case-sensitive.
    if (value == "always") return Style::Always;
    if (value == "never") return Style::Never;
    return Style::Auto;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, Style style) {
    // The timestamp is formatted afresh on each call, without the Logger's cache.
    return build_line(utc_timestamp(when), level, target, message, style);
}

void install(Filter filter, Style style, LineSink sink, const util::Clock& clock) {
    static auto* mutex = new std::mutex();
    static auto* installed = new std::vector<std::unique_ptr<Logger>>();  // kept for good
    // Read before filter is moved into the Logger.
    const int max_level = filter.max_level();
    std::lock_guard lock(*mutex);
    installed->push_back(std::make_unique<Logger>(std::move(filter), style, std::move(sink), clock));
    // Each install replaces the active logger while the old one stays in installed. The pointer is
    // published before the new maximum; both are release stores matched by the acquire loads in
    // the readers.
    g_logger.store(installed->back().get(), std::memory_order_release);
    detail::max_level.store(max_level, std::memory_order_release);
}

bool detail::enabled_by_filter(Level level, std::string_view target) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    // With no logger installed nothing is enabled.
    return logger != nullptr && logger->filter().enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    Logger* logger = g_logger.load(std::memory_order_acquire);
    // The filter is checked again here, so a call made without an earlier check still obeys it.
    if (logger == nullptr || !logger->filter().enabled(level, target)) return;
    try {
        logger->log(level, target, message);
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace corvane::log
