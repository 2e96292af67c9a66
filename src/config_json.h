#pragma once

#include "util/json_fwd.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Helpers shared by the readers and writers of the persisted JSON records (settings.json,
// stats.json): error texts that name the problem the way the readers report it, and the
// string form of the hand-written compact writer.
namespace corvane::config {

// A record file that could not be used and was set aside: the file, why, and where its bytes
// are kept now (none when they could not be kept).
struct SetAside {
    std::filesystem::path file;
    std::string problem;
    std::optional<std::filesystem::path> copy;
};

}  // namespace corvane::config

namespace corvane::config::json_io {

using Json = util::Json;

// "invalid type: integer `5`, expected a string" and its kin.
util::Error invalid_type(const Json& value, std::string_view expected);
util::Error missing_field(std::string_view key);

// Keeps the bytes of a record file that could not be read as "<name>.bad", replacing an older
// copy, so that falling back to defaults never erases what the user had, and logs one warning
// naming the file, `problem` and the copy. Returns what it did.
SetAside keep_bad_copy(const std::filesystem::path& path, std::string_view bytes, const util::Error& problem);

// The bytes of a record file for its loader; none when there is no file. A file that exists but
// cannot be read is renamed to "<name>.bad" (replacing an older copy; a rename needs no read
// access), which one warning names, and gives none, so the next save cannot replace what was
// never read; `set_aside` (when given) then says so. Never fails.
std::optional<std::string> read_record(const std::filesystem::path& path, std::optional<SetAside>* set_aside = nullptr);

}  // namespace corvane::config::json_io
