#include "config_json.h"

#include "util/format.h"
#include "util/fs.h"
#include "util/text.h"

#include <fmt/format.h>

namespace corvane::config::json_io {
namespace {

std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", util::format_f64(value.get<double>()));
    case Json::value_t::string: return "string " + util::debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

}  // namespace

util::Error invalid_type(const Json& value, std::string_view expected) {
    return util::Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

util::Error missing_field(std::string_view key) { return util::Error(fmt::format("missing field `{}`", key)); }

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string repaired;
    if (!util::is_valid_utf8(text)) {
        repaired = util::lossy_utf8(text);
        text = repaired;
    }
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void keep_bad_copy(const std::filesystem::path& path, std::string_view bytes) {
    auto bad = path;
    bad += ".bad";
    (void)util::write_atomic(bad, bytes);
}

}  // namespace corvane::config::json_io
