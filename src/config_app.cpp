#include "config.h"

#include "util/fs.h"
#include "util/log.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <system_error>

namespace corvane::config {
namespace {

// The search runs as a step of start-up and logs as start-up does.
constexpr std::string_view LOG_TARGET = "corvane_lib";
constexpr std::string_view FILE_NAME = "config.toml";

std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "datetime";
        default:
            return "value";
    }
}

// A key that is present must be a string; a missing key keeps the default.
util::Result<void> read_optional_string(const toml::table& table, std::string_view key, std::string& target) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return util::ok();
    if (const auto* text = node->as_string()) {
        target = text->get();
        return util::ok();
    }
    return util::Error(
        fmt::format("invalid type: {}, expected a string for key `{}` in struct AppConfig", describe(*node), key));
}

}  // namespace

util::Result<AppConfig> AppConfig::load(const std::filesystem::path& path) {
    const std::string text = TRY(util::read_utf8_file(path));

    toml::table table;
    try {
        table = toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        return util::Error(
            fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column));
    }

    AppConfig config;
    TRY(read_optional_string(table, "model_base_url", config.model_base_url));
    TRY(read_optional_string(table, "sentry_dsn", config.sentry_dsn));
    return config;
}

std::vector<std::optional<std::filesystem::path>> AppConfig::candidates_for(
    const std::optional<std::filesystem::path>& executable) {
    std::optional<std::filesystem::path> resource;
    std::optional<std::filesystem::path> beside;
    if (executable && executable->has_parent_path()) {
        const auto dir = executable->parent_path();
        resource = (dir / ".." / "share" / "corvane" / FILE_NAME).lexically_normal();
        beside = dir / FILE_NAME;
    }
    // Never the working directory: a folder the app happens to be started from (an unpacked
    // archive, a cloned repository) must not choose the model host or where crash reports go.
    return {resource, beside};
}

std::vector<std::optional<std::filesystem::path>> AppConfig::candidates() {
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    return candidates_for(ec ? std::nullopt : std::optional(executable));
}

AppConfig::Found AppConfig::load_first(const std::vector<std::optional<std::filesystem::path>>& candidates) {
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        auto config = load(*candidate);
        if (config) {
            log::info(LOG_TARGET, "config loaded from {}", candidate->string());
            return Found{std::move(*config), candidate};
        }
        // A copy that is there but cannot be used is a deployment's mistake to show, not a
        // missing file: a typo would otherwise quietly send downloads to the default host.
        std::error_code failed;
        if (std::filesystem::exists(*candidate, failed))
            log::warn(LOG_TARGET, "{} cannot be used and is skipped: {}", candidate->string(), config.error().chain());
    }
    log::warn(LOG_TARGET, "no config.toml found — using defaults");
    return Found{AppConfig{}, std::nullopt};
}

}  // namespace corvane::config
