#pragma once

#include <nlohmann/json_fwd.hpp>

// The JSON value type without the library's definitions, for headers that only name it; the
// code that builds, reads or writes values includes util/json.h.
namespace corvane::util {

using Json = nlohmann::ordered_json;

}  // namespace corvane::util
