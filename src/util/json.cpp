/*
 * Converts between JSON text and the ordered Json tree. Parsing runs the library's SAX parser into
 * TreeBuilder, which keeps a stack of open containers. TreeBuilder writes each scalar into the
 * slot made by the last key or array append, and asks the caller's policy about every repeated
 * key. A failure stores a message that parse_with_duplicate_policy turns into an Error. The get_
 * and as_ readers check one value's type and range and name it in their errors, while Writer walks
 * a tree recursively and shares format_f64 and append_json_string with other callers.
 */
#include "util/json.h"

#include "util/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace corvane::util {
namespace {

using ObjectStorage = Json::object_t::Container;  // the vector beneath the ordered map

// Builds the value tree from parser events, checking repeated keys as it goes. Objects are
// filled through their underlying vector so that parsing a large object stays linear.
class TreeBuilder final : public nlohmann::json_sax<Json> {
public:
    // The policy is held by reference, so it must outlive the builder; parse_with_duplicate_policy
    // keeps both inside one call.
    explicit TreeBuilder(const std::function<bool(const DuplicateKey&)>& duplicate_is_error)
        : duplicate_is_error_(duplicate_is_error) {}

    // Moves the tree out, so it gives the parsed value once, after a successful parse.
    Json take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

    // Each scalar goes to next_slot(): the root, the member slot chosen by the last key(), or a
    // new array element.
    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    // The element-count argument is ignored; containers grow as their members arrive.
    bool start_object(std::size_t) override { return open(Json::object(), true); }
    bool start_array(std::size_t) override { return open(Json::array(), false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // The name is copied into the seen set and frame.key before it is moved into the member list,
    // so this order must hold. A repeated key that the policy accepts keeps its first position and
    // points slot_ at the old value, which the next value overwrites: {"a":1,"b":2,"a":3} becomes
    // {"a":3,"b":2}.
    bool key(string_t& k) override {
        Frame& frame = frames_.back();
        auto& members = static_cast<ObjectStorage&>(frame.container->get_ref<Json::object_t&>());
        if (Json* existing = find_existing(frame, members, k)) {
            // DuplicateKey.key views k, so that view is only valid during the policy call.
            if (duplicate_is_error_(duplicate_at(k))) {
                error_ = fmt::format("duplicate key {:?}", k);
                return false;
            }
            // frame.key also feeds the path of any repeated key found deeper inside this member's
            // value.
            frame.key = k;
            slot_ = existing;
            return true;
        }
        if (frame.seen) frame.seen->insert(k);
        frame.key = k;
        members.emplace_back(std::move(k), Json());
        slot_ = &members.back().second;
        return true;
    }

    // Returning false stops the parse; sax_parse then reports failure and the stored message
    // becomes the Error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            const auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        error_ = std::string(what);
        return false;
    }

private:
    // Past this many members, repeated keys are found through a hash set instead of a scan.
    static constexpr std::size_t kScanLimit = 16;

    // One open container: container points into the parent's storage or at root_, key is the
    // member of an object frame now being read, and seen is built lazily once the object is large.
    struct Frame {
        Json* container = nullptr;
        bool is_object = false;
        std::string key;  // the member being read (objects)
        std::unique_ptr<std::unordered_set<std::string>> seen;
    };

    // Small objects are searched by a linear scan. When an object reaches 16 members the set is
    // filled from all its names once and then kept current by key(), so most new keys are rejected
    // by one hash lookup; a hit still scans to find the value's address.
    Json* find_existing(Frame& frame, ObjectStorage& members, const std::string& k) {
        if (!frame.seen && members.size() >= kScanLimit) {
            frame.seen = std::make_unique<std::unordered_set<std::string>>();
            for (const auto& member : members) frame.seen->insert(member.first);
        }
        if (frame.seen && !frame.seen->contains(k)) return nullptr;
        for (auto& member : members) {
            if (member.first == k) return &member.second;
        }
        return nullptr;
    }

    // For an array frame the child being read is its last element, so its index is size - 1.
    // Example: in {"a":[{"x":1,"x":2}]} the stack is object, array, object, giving depth 2 and
    // path ["a", "0"].
    DuplicateKey duplicate_at(std::string_view k) const {
        DuplicateKey dup;
        dup.depth = static_cast<int>(frames_.size()) - 1;
        dup.key = k;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            dup.path.push_back(f.is_object ? f.key : std::to_string(f.container->size() - 1));
        }
        return dup;
    }

    // In an object the slot was made by key(); in an array a null element is appended first and
    // then filled.
    Json* next_slot() {
        if (frames_.empty()) return &root_;
        Frame& frame = frames_.back();
        if (frame.is_object) return slot_;
        auto& items = frame.container->get_ref<Json::array_t&>();
        items.emplace_back();
        return &items.back();
    }

    bool put(Json value) {
        *next_slot() = std::move(value);
        return true;
    }

    // A child container is always the last thing added to its parent, and the parent does not
    // grow until the child closes, so the pointers on the stack stay valid.
    bool open(Json empty, bool is_object) {
        // frames_.size() counts the containers already open, so 512 nested levels pass and the
        // 513th start is refused; this bounds the writers' recursion for parsed trees.
        if (frames_.size() >= kMaxJsonDepth) {
            error_ = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
            return false;
        }
        // The slot gets its empty container before the frame is pushed, so get_ref in key() and
        // next_slot() finds the expected type.
        Json* target = next_slot();
        *target = std::move(empty);
        frames_.push_back(Frame{target, is_object, {}, nullptr});
        return true;
    }

    bool close() {
        // The finished container already sits in its parent, so dropping the frame is all that is
        // needed.
        frames_.pop_back();
        return true;
    }

    const std::function<bool(const DuplicateKey&)>& duplicate_is_error_;
    Json root_;
    // Set by key() and filled by the next value in that object; it points into the member vector,
    // which does not grow until that value is complete.
    Json* slot_ = nullptr;
    std::vector<Frame> frames_;
    std::string error_;
};

// Numbers and booleans show their value, as "integer 5" or "boolean true"; any other type shows
// only its name.
std::string describe(const Json& value) {
    if (value.is_number() || value.is_boolean()) {
        return fmt::format("{} {}", type_name(value), to_compact(value));
    }
    return std::string(type_name(value));
}

// Example: what "\"port\"", expected "a string" and found 5 give: invalid type for "port":
// expected a string, found integer 5.
Error type_error(std::string_view what, std::string_view expected, const Json& found) {
    return Error(fmt::format("invalid type for {}: expected {}, found {}", what, expected, describe(found)));
}

// Keys appear quoted and escaped in messages through fmt's debug format.
std::string member_name(std::string_view key) { return fmt::format("{:?}", key); }

// The object check comes first, so a non-object fails even for an absent key. An absent member is
// not an error; a present one of the wrong type fails through convert, with the quoted key as its
// name.
template <typename T>
Result<std::optional<T>> read_member(const Json& obj, std::string_view key,
                                     Result<T> (*convert)(const Json&, std::string_view)) {
    if (!obj.is_object()) return type_error("the record", "an object", obj);
    const Json* member = find_member(obj, key);
    if (member == nullptr) return std::optional<T>();
    auto converted = convert(*member, member_name(key));
    if (!converted) return converted.error();
    return std::optional<T>(std::move(converted).value());
}

// Gives nullptr when the key is absent, the member when it has the wanted container type, and an
// error otherwise.
Result<const Json*> read_container(const Json& obj, std::string_view key, bool want_object) {
    if (!obj.is_object()) return type_error("the record", "an object", obj);
    const Json* member = find_member(obj, key);
    if (member == nullptr) return static_cast<const Json*>(nullptr);
    if (want_object ? !member->is_object() : !member->is_array()) {
        return type_error(member_name(key), want_object ? "an object" : "an array", *member);
    }
    return member;
}

template <typename Int>
void write_integer(std::string& out, Int v) {
    // Thirty-two bytes hold any 64-bit integer with its sign (at most 20 digits), so to_chars has
    // room for every value.
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, result.ptr);
}

// Appends the text of one tree to out_. An indent_ below zero gives compact output with no
// newlines and ":" after keys; otherwise each element starts a new line indented by indent_ spaces
// per level.
class Writer {
public:
    explicit Writer(int indent) : indent_(indent) {}

    // level is the depth of v and sets the indentation of its elements and closing bracket; each
    // container level adds one recursive call.
    void value(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
                out_ += "null";
                break;
            case Json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
                write_integer(out_, v.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned:
                write_integer(out_, v.get<std::uint64_t>());
                break;
            case Json::value_t::number_float:
                out_ += format_f64(v.get<double>());
                break;
            case Json::value_t::string:
                append_json_string(out_, v.get_ref<const std::string&>());
                break;
            case Json::value_t::array:
                array(v.get_ref<const Json::array_t&>(), level);
                break;
            case Json::value_t::object:
                object(v.get_ref<const Json::object_t&>(), level);
                break;
            case Json::value_t::binary:
                binary(v.get_binary());
                break;
        }
    }

    std::string take() { return std::move(out_); }

private:
    // Example with indent 2 at level 0: [1,2] becomes "[\n  1,\n  2\n]"; in compact form it stays
    // "[1,2]".
    void array(const Json::array_t& items, int level) {
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const Json& item : items) {
            separator(first, level + 1);
            value(item, level + 1);
        }
        close(level, ']');
    }

    void object(const Json::object_t& members, int level) {
        if (members.empty()) {
            out_ += "{}";
            return;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, item] : members) {
            separator(first, level + 1);
            append_json_string(out_, key);
            out_ += indent_ < 0 ? ":" : ": ";
            value(item, level + 1);
        }
        close(level, '}');
    }

    // Bytes are written as an array of numbers on one line, whatever the indent.
    void binary(const Json::binary_t& bytes) {
        out_.push_back('[');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) out_.push_back(',');
            write_integer(out_, static_cast<unsigned>(bytes[i]));
        }
        out_.push_back(']');
    }

    // Puts a comma before every element but the first, then the line break and indent of the
    // element's level.
    void separator(bool& first, int level) {
        if (!first) out_.push_back(',');
        first = false;
        newline(level);
    }

    // The closing bracket goes at the container's own level, one step less than its elements.
    void close(int level, char bracket) {
        newline(level);
        out_.push_back(bracket);
    }

    void newline(int level) {
        if (indent_ < 0) return;
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(indent_ * level), ' ');
    }

    int indent_;
    std::string out_;
};

}  // namespace

// With strict set to true the parse fails unless the input ends after the single value. Errors
// reported through the handler come back as a false result carrying the builder's message;
// exceptions, such as one thrown by the policy, are caught and their text returned.
Result<Json> parse_with_duplicate_policy(std::string_view text,
                                         const std::function<bool(const DuplicateKey&)>& duplicate_is_error) {
    // The library takes a raw NUL for the end of its input, which would let anything after it
    // through; a NUL is never valid JSON outside a string, and inside one it must be escaped.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return Error(fmt::format("invalid NUL byte at offset {}", nul));
    }
    TreeBuilder builder(duplicate_is_error);
    try {
        const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                        nlohmann::detail::input_format_t::json, /*strict=*/true);
        if (!ok) {
            // A false result with no stored message falls back to a generic text.
            return Error(builder.error().empty() ? std::string("invalid JSON") : builder.error());
        }
    } catch (const std::exception& ex) {
        return Error(ex.what());
    }
    return builder.take_root();
}

Result<Json> parse_strict(std::string_view text) {
    // Every repeated key is an error.
    return parse_with_duplicate_policy(text, [](const DuplicateKey&) { return true; });
}

Result<Json> parse_lenient_duplicates(std::string_view text,
                                      const std::function<bool(int depth, std::string_view key)>& duplicate_is_error) {
    // The lambda captures the two-argument policy by reference, which holds because the parse
    // finishes within this call.
    return parse_with_duplicate_policy(text,
                                       [&](const DuplicateKey& dup) { return duplicate_is_error(dup.depth, dup.key); });
}

// Returns the first member with this key by linear scan; a non-object gives nullptr.
const Json* find_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    for (const auto& member : obj.get_ref<const Json::object_t&>()) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

// Signed and unsigned integers share one name and discarded values read as null; the text after
// the switch is reached only for a value outside the enumeration.
std::string_view type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        case Json::value_t::binary:
            return "binary";
    }
    return "unknown";
}

Result<std::string> as_string(const Json& value, std::string_view what) {
    if (!value.is_string()) return type_error(what, "a string", value);
    return value.get<std::string>();
}

Result<bool> as_bool(const Json& value, std::string_view what) {
    if (!value.is_boolean()) return type_error(what, "a boolean", value);
    return value.get<bool>();
}

Result<std::uint64_t> as_u64(const Json& value, std::string_view what) {
    constexpr std::string_view expected = "an unsigned 64-bit integer";
    // The library stores a non-negative integer token as unsigned, so this branch covers most
    // parsed values; a signed value passes only when non-negative, and a float such as 3.0 is a
    // type error.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return Error(fmt::format("invalid value for {}: expected {}, found {}", what, expected, v));
    }
    return type_error(what, expected, value);
}

Result<std::uint32_t> as_u32(const Json& value, std::string_view what) {
    constexpr std::string_view expected = "an unsigned 32-bit integer";
    // is_number_integer holds for signed and unsigned values alike, so only floats and non-numbers
    // fail here. Example: 4294967295 passes, while 4294967296 and -1 give an invalid-value error
    // naming the number.
    if (!value.is_number_integer()) return type_error(what, expected, value);
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
        return Error(fmt::format("invalid value for {}: expected {}, found {}", what, expected, v));
    }
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return Error(fmt::format("invalid value for {}: expected {}, found {}", what, expected, v));
}

Result<std::int64_t> as_i64(const Json& value, std::string_view what) {
    constexpr std::string_view expected = "a signed 64-bit integer";
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // Unsigned values above 9223372036854775807 do not fit and are refused.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(v);
        }
        return Error(fmt::format("invalid value for {}: expected {}, found {}", what, expected, v));
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return type_error(what, expected, value);
}

Result<double> as_f64(const Json& value, std::string_view what) {
    // Integers are accepted and converted to double, so magnitudes above 2^53 may lose precision.
    if (!value.is_number()) return type_error(what, "a number", value);
    return value.get<double>();
}

Result<std::optional<std::string>> get_string(const Json& obj, std::string_view key) {
    return read_member<std::string>(obj, key, &as_string);
}
Result<std::optional<bool>> get_bool(const Json& obj, std::string_view key) {
    return read_member<bool>(obj, key, &as_bool);
}
Result<std::optional<std::uint32_t>> get_u32(const Json& obj, std::string_view key) {
    return read_member<std::uint32_t>(obj, key, &as_u32);
}
Result<std::optional<std::uint64_t>> get_u64(const Json& obj, std::string_view key) {
    return read_member<std::uint64_t>(obj, key, &as_u64);
}
Result<std::optional<std::int64_t>> get_i64(const Json& obj, std::string_view key) {
    return read_member<std::int64_t>(obj, key, &as_i64);
}
Result<std::optional<double>> get_f64(const Json& obj, std::string_view key) {
    return read_member<double>(obj, key, &as_f64);
}
Result<const Json*> get_object(const Json& obj, std::string_view key) { return read_container(obj, key, true); }
Result<const Json*> get_array(const Json& obj, std::string_view key) { return read_container(obj, key, false); }

std::string format_f64(double value) {
    // Non-finite values have no JSON form, so they become null.
    if (!std::isfinite(value)) return "null";
    // The shortest digits that read back as the same double, as d.ddde±x.
    char buf[64];
    // Without a precision, to_chars gives the shortest scientific digits, such as "1.25e+01" or
    // "3e-07".
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));

    std::string out;
    // The sign is copied separately so digits holds only the significand.
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars rejects a leading plus, so it is dropped; a minus is parsed, and a leading zero
    // as in "07" reads as 7.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    // point is where the decimal point falls among digits. Whole numbers with at most 16 integer
    // digits get trailing zeros and ".0": 30 is "3e+01", digits "3", point 2, giving "30.0"; zero
    // gives "0.0".
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // Everything else stays scientific with a plain exponent: 1e20 has point 21 and gives
        // "1e20", and 1.5e-7 gives "1.5e-7".
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

std::string to_compact(const Json& value) {
    // An indent of -1 selects compact output.
    Writer writer(-1);
    writer.value(value, 0);
    return writer.take();
}

std::string to_pretty(const Json& value) {
    Writer writer(2);
    writer.value(value, 0);
    return writer.take();
}

void append_json_string(std::string& out, std::string_view s) {
    // repaired owns the replacement text for as long as s views it.
    std::string repaired;
    if (!is_valid_utf8(s)) {
        repaired = lossy_utf8(s);
        s = repaired;
    }
    out.push_back('"');
    // Bytes that need no escape are copied in runs: run marks the start of the pending plain span,
    // flushed before each escape and once at the end. Bytes from 0x20 up other than quote and
    // backslash, multibyte UTF-8 included, pass through unchanged.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += fmt::format("\\u{:04x}", c);
                break;
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

}  // namespace corvane::util
