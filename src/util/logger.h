#pragma once

#include "util/clock.h"
#include "util/log.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The process-wide logger behind the facade of util/log.h: which records pass, how a record
// becomes a line, and where the line goes.
namespace corvane::log {

// A level filter: a comma-separated list of directives, each a level name ("off", "error",
// "warn", "info", "debug", "trace", any case) or `module::path=level`. A record's target is
// governed by the longest module path that is a whole-segment prefix of it ("corvane_lib::llm"
// covers "corvane_lib::llm::local" but not "corvane_lib::llm2"); targets no path covers follow
// the bare level. A bare module path allows every level for it; a later directive for the same
// path wins. When no directive is valid, errors pass.
class Filter {
public:
    // Parses a filter; invalid directives are skipped and, when `rejected` is given, listed there.
    static Filter parse(std::string_view directives, std::vector<std::string>* rejected = nullptr);

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive lets through (0 when everything is off).
    int max_level() const { return max_level_; }

private:
    struct Directive {
        std::string module;
        int level;
    };
    std::vector<Directive> modules_;  // longest path first
    int default_level_ = 0;
    int max_level_ = 0;
};

// "always": colour codes around the level and the brackets; anything else: none.
enum class Style { Auto, Always, Never };
Style parse_style(std::optional<std::string_view> value);

// One record as a line: "[2026-12-17T03:21:05Z INFO  corvane_lib] message\n", every further
// line of the message indented by four spaces.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, Style style);

// Receives each finished line; called under the logger's lock, one record at a time.
using LineSink = std::function<void(std::string_view line)>;

// Installs the process-wide logger. A logger it replaces stays alive, since other threads may
// still be inside it; replacing is for tests, production installs once.
void install(Filter filter, Style style, LineSink sink, const util::Clock& clock = util::system_clock());

}  // namespace corvane::log
