#pragma once

#include "util/json_fwd.h"
#include "util/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// JSON reading and writing on nlohmann::ordered_json (key order is part of every file and reply).
//
// Reading is strict: the text must hold exactly one JSON value, with only JSON white space
// (space, tab, line feed, carriage return) around it, and a key that occurs twice in one object
// is an error unless the caller's policy accepts it (the last value then wins, at the place of
// the first). Numbers keep their token type: "3" is an integer, "3.0" a float. Containers nested
// deeper than kMaxJsonDepth are refused (the writers recurse once per level). A raw NUL byte
// anywhere is an error.
//
// Writing never throws: invalid UTF-8 in strings is replaced by U+FFFD, floats are written in
// the shortest form that reads back as the same number (whole numbers with ".0", "30.0"), and
// non-finite floats as null.
namespace corvane::util {

// The deepest nesting of objects and arrays the readers accept.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Where a repeated key was found. `depth` is the number of containers (objects and arrays)
// around the object that holds it: 0 for the top-level object. `path` names those containers
// from the outside in: object keys, and array positions in decimal.
struct DuplicateKey {
    int depth = 0;
    std::string_view key;
    std::vector<std::string> path;
};

Result<Json> parse_strict(std::string_view text);

// Returns true for a repeated key that makes the text invalid; false keeps the last value.
Result<Json> parse_lenient_duplicates(std::string_view text,
                                      const std::function<bool(int depth, std::string_view key)>& duplicate_is_error);
Result<Json> parse_with_duplicate_policy(std::string_view text,
                                         const std::function<bool(const DuplicateKey&)>& duplicate_is_error);

// Type-exact readers of one member of an object. An absent key gives nullopt (nullptr for
// objects and arrays); a present member of another type (null included) is an error whose
// message names the key and the expected type. `obj` that is not an object is an error too.
Result<std::optional<std::string>> get_string(const Json& obj, std::string_view key);
Result<std::optional<bool>> get_bool(const Json& obj, std::string_view key);
Result<std::optional<std::uint32_t>> get_u32(const Json& obj, std::string_view key);
Result<std::optional<std::uint64_t>> get_u64(const Json& obj, std::string_view key);
Result<std::optional<std::int64_t>> get_i64(const Json& obj, std::string_view key);
Result<std::optional<double>> get_f64(const Json& obj, std::string_view key);  // any number
Result<const Json*> get_object(const Json& obj, std::string_view key);
Result<const Json*> get_array(const Json& obj, std::string_view key);

// The same checks on a bare value (array elements, map values); `what` names it in errors.
Result<std::string> as_string(const Json& value, std::string_view what);
Result<bool> as_bool(const Json& value, std::string_view what);
Result<std::uint32_t> as_u32(const Json& value, std::string_view what);
Result<std::uint64_t> as_u64(const Json& value, std::string_view what);
Result<std::int64_t> as_i64(const Json& value, std::string_view what);
Result<double> as_f64(const Json& value, std::string_view what);

// The member with this key, or nullptr.
const Json* find_member(const Json& obj, std::string_view key);
// "null", "boolean", "integer", "float", "string", "array", "object".
std::string_view type_name(const Json& value);

// Appends `text` as a JSON string literal (quotes, escapes; invalid UTF-8 replaced by U+FFFD).
void append_json_string(std::string& out, std::string_view text);

std::string to_compact(const Json& value);
// Two-space indentation, `"key": value`, empty containers as "[]" and "{}", no final newline.
std::string to_pretty(const Json& value);
// The float form used by both writers ("30.0", "0.1", "1e20", "1.5e-7").
std::string format_f64(double value);

}  // namespace corvane::util
