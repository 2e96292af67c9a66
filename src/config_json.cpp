/*
 * Builds the error texts the JSON record readers report and sets aside record files a loader
 * cannot use, as "<name>.bad" beside them. `describe` names a value's kind, and its value for
 * scalars, for `invalid_type`. `keep_bad_copy` writes bytes a loader read but could not accept to
 * the .bad path, while `read_record` renames a file it could not read there instead. Each of the
 * two logs one warning and reports the outcome as a `SetAside`.
 */
#include "config_json.h"

#include "util/format.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

#include <fmt/format.h>

namespace corvane::config::json_io {
namespace {

// Scalars show their value, such as integer 5 giving "integer `5`" and a string giving its
// debug-quoted form; arrays and objects give only "sequence" or "map", never their contents.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", util::format_f64(value.get<double>()));
        case Json::value_t::string:
            return "string " + util::debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace

util::Error invalid_type(const Json& value, std::string_view expected) {
    return util::Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

util::Error missing_field(std::string_view key) { return util::Error(fmt::format("missing field `{}`", key)); }

namespace {

constexpr std::string_view kTarget = "corvane_lib::config";

// Appends to the whole name rather than swapping the extension: "settings.json" becomes
// "settings.json.bad".
std::filesystem::path bad_path(const std::filesystem::path& path) {
    auto bad = path;
    bad += ".bad";
    return bad;
}

}  // namespace

SetAside keep_bad_copy(const std::filesystem::path& path, std::string_view bytes, const util::Error& problem) {
    const auto bad = bad_path(path);
    // `write_atomic` replaces any older .bad copy. When it fails, the returned `SetAside` has no
    // copy, and the loader still goes on with defaults.
    if (auto kept = util::write_atomic(bad, bytes); !kept) {
        log::warn(kTarget, "{} is not valid ({}); using the defaults, and its contents could not be kept in {}: {}",
                  path.string(), problem.chain(), bad.string(), kept.error().chain());
        return SetAside{path, problem.chain(), std::nullopt};
    }
    log::warn(kTarget, "{} is not valid ({}); using the defaults. Its contents are kept in {}", path.string(),
              problem.chain(), bad.string());
    return SetAside{path, problem.chain(), bad};
}

std::optional<std::string> read_record(const std::filesystem::path& path, std::optional<SetAside>* set_aside) {
    auto bytes = util::read_file_if_present(path);
    if (bytes) return std::move(bytes).value();
    const auto bad = bad_path(path);
    std::error_code failed;
    // The file is moved rather than copied because its bytes could not be read, and a rename needs
    // only write access to the folder.
    std::filesystem::rename(path, bad, failed);
    if (failed) {
        // A folder cannot replace an older copy that is a file, nor a file a folder: an older
        // copy that is a file (or an empty folder) makes room.
        std::error_code ignored;
        // `remove` returns true only when it deleted something, and only then is the rename
        // retried, its outcome overwriting `failed`. A non-empty folder at the .bad path is not
        // removed, so `failed` stays set.
        if (std::filesystem::remove(bad, ignored)) std::filesystem::rename(path, bad, failed);
    }
    if (failed) {
        log::warn(kTarget, "{} cannot be read ({}); using the defaults, and it could not be moved to {}: {}",
                  path.string(), bytes.error().chain(), bad.string(), failed.message());
    } else {
        log::warn(kTarget, "{} cannot be read ({}); using the defaults. It was moved to {}", path.string(),
                  bytes.error().chain(), bad.string());
    }
    // `copy` is absent when the file is still at `path`. The return below is none either way, so
    // only `set_aside` tells an unreadable file from a missing one.
    if (set_aside != nullptr)
        *set_aside = SetAside{path, bytes.error().chain(), failed ? std::nullopt : std::optional(bad)};
    return std::nullopt;
}

}  // namespace corvane::config::json_io
