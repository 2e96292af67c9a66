/*
 * Validates the Parakeet encoder and token list by reading them directly, before sherpa-onnx is
 * given them. For the encoder, a small protocol-buffer reader walks the ONNX file's top-level
 * fields and skips every value except the metadata entries. It collects those entries into a map
 * and requires each required key to be present, non-empty, and not negative as atoi would read it.
 * For the token list, each line must be a symbol and a non-negative id, or an id alone, with no
 * symbol or id repeated.
 */
#include "asr/parakeet_files.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::asr::parakeet {
namespace {

// The numbers sherpa-onnx reads from a NeMo transducer's encoder, ending the process when one
// is missing or negative.
constexpr std::array<std::string_view, 4> kRequiredMetadata{"vocab_size", "subsampling_factor", "pred_rnn_layers",
                                                            "pred_hidden"};

// ONNX's ModelProto field that holds the metadata (repeated StringStringEntryProto: key 1, value 2).
constexpr std::uint64_t kMetadataField = 14;

// Protocol-buffer wire types; the low three bits of a field's tag hold one of these.
enum WireType : std::uint64_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Reads protocol-buffer fields from a stream, knowing how much is left.
class Fields {
public:
    // `size` bounds every read, so a length stored in the file can never take the reader past that
    // many bytes.
    Fields(std::istream& in, std::uint64_t size) : in_(in), left_(size) {}

    std::uint64_t left() const { return left_; }

    // Little-endian groups of seven bits, where a set high bit means more bytes follow: 0xAC 0x02
    // gives 44 + 2·128 = 300. More than ten bytes, an exhausted budget or the end of the stream
    // yields nothing.
    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (left_ == 0) return std::nullopt;
            const int byte = in_.get();
            --left_;
            if (byte == std::char_traits<char>::eof()) return std::nullopt;
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    }
    bool skip(std::uint64_t bytes) {
        if (bytes > left_) return false;
        // The bytes are counted as consumed whether or not the seek succeeds; the stream's state,
        // returned below, tells the caller.
        in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
        left_ -= bytes;
        return static_cast<bool>(in_);
    }
    std::optional<std::string> bytes(std::uint64_t count) {
        if (count > left_) return std::nullopt;
        std::string out(count, '\0');
        in_.read(out.data(), static_cast<std::streamsize>(count));
        left_ -= count;
        if (!in_) return std::nullopt;
        return out;
    }
    // Skips the value of a field of this wire type; false for a type that cannot occur.
    bool skip_value(std::uint64_t wire) {
        switch (wire) {
            case kVarint:
                return varint().has_value();
            case kFixed64:
                return skip(8);
            case kFixed32:
                return skip(4);
            case kLength: {
                const auto length = varint();
                return length && skip(*length);
            }
            default:
                return false;
        }
    }

private:
    std::istream& in_;
    std::uint64_t left_;
};

// One metadata entry (key, value), or none when it is not well formed.
std::optional<std::pair<std::string, std::string>> read_entry(const std::string& message) {
    std::istringstream in(message);
    Fields fields(in, message.size());
    std::pair<std::string, std::string> entry;
    while (fields.left() > 0) {
        const auto tag = fields.varint();
        if (!tag) return std::nullopt;
        // Tag 0x0A is field 1 with wire type 2 (the key), and 0x12 is field 2 (the value). Other
        // fields are skipped, and a repeated key or value keeps the last one.
        const std::uint64_t field = *tag >> 3, wire = *tag & 7;
        if ((field == 1 || field == 2) && wire == kLength) {
            const auto length = fields.varint();
            if (!length) return std::nullopt;
            auto text = fields.bytes(*length);
            if (!text) return std::nullopt;
            (field == 1 ? entry.first : entry.second) = std::move(*text);
        } else if (!fields.skip_value(wire)) {
            return std::nullopt;
        }
    }
    return entry;
}

// What sherpa-onnx makes of a metadata value: the number its leading digits give (atoi).
std::optional<long long> leading_number(std::string_view text) {
    // Leading blanks are skipped as atoi would: "  12abc" gives 12, "abc" gives 0, "-3" gives -3.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
        text.remove_prefix(1);
    long long value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) return 0;  // atoi's 0
    return value;
}

util::Error damaged(const std::filesystem::path& path, const std::string& what) {
    return util::Error(fmt::format("{} is damaged: {}", path.filename().string(), what));
}

}  // namespace

util::Result<void> check_encoder(const std::filesystem::path& path) {
    std::error_code failed;
    const std::uint64_t size = std::filesystem::file_size(path, failed);
    if (failed) return util::Error(fmt::format("cannot read {}: {}", path.filename().string(), failed.message()));
    // An empty file is accepted here without any metadata check.
    if (size == 0) return util::ok();
    std::ifstream in(path, std::ios::binary);
    if (!in) return util::Error(fmt::format("cannot open {}", path.filename().string()));

    Fields fields(in, size);
    std::map<std::string, std::string> metadata;
    while (fields.left() > 0) {
        const auto tag = fields.varint();
        // A tag with field number 0 never occurs in a well-formed message, so it marks data that
        // is not protocol-buffer encoded.
        if (!tag || (*tag >> 3) == 0) return damaged(path, "it is not an ONNX model");
        const std::uint64_t field = *tag >> 3, wire = *tag & 7;
        // Field 14 tagged as length-delimited is one metadata entry; for example, tag 0x72 is
        // field 14 with wire type 2.
        if (field == kMetadataField && wire == kLength) {
            const auto length = fields.varint();
            auto message = length ? fields.bytes(*length) : std::nullopt;
            auto entry = message ? read_entry(*message) : std::nullopt;
            if (!entry) return damaged(path, "its metadata cannot be read");
            // A key seen twice keeps its last value.
            metadata[entry->first] = std::move(entry->second);
        } else if (!fields.skip_value(wire)) {
            return damaged(path, "it is not an ONNX model, or it is cut short");
        }
    }
    for (std::string_view key : kRequiredMetadata) {
        const auto it = metadata.find(std::string(key));
        if (it == metadata.end() || it->second.empty()) {
            return damaged(path, fmt::format("its metadata has no {}", key));
        }
        // A non-numeric value reads as 0 and passes; only a negative one such as "-1" is refused.
        if (leading_number(it->second).value_or(0) < 0) {
            return damaged(path, fmt::format("its metadata gives {} = {}", key, it->second));
        }
    }
    return util::ok();
}

util::Result<void> check_tokens(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return util::Error(fmt::format("cannot open {}", path.filename().string()));
    std::set<std::string> symbols;
    std::set<long long> ids;
    std::string line;
    // Line numbers start at 1 for the error message; blank lines are skipped but still counted.
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::string symbol, id_text, extra;
        words >> symbol >> id_text >> extra;
        if (symbol.empty()) continue;
        if (id_text.empty()) {  // an id alone: the space symbol
            id_text = symbol;
            symbol = std::string(1, ' ');
        }
        // The id must be the whole word and a non-negative number that fits a long long: "a 5"
        // passes, but "a 5x", "a -1" and "a 5 b" do not.
        long long id = -1;
        const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
        if (!extra.empty() || error != std::errc{} || end != id_text.data() + id_text.size() || id < 0) {
            return damaged(path, fmt::format("line {} is not a token and its number", number));
        }
        // Symbols and ids must each be unique across the file; a second id-only line repeats the
        // space symbol.
        if (!symbols.insert(symbol).second || !ids.insert(id).second) {
            return damaged(path, fmt::format("line {} repeats a token", number));
        }
    }
    return util::ok();
}

}  // namespace corvane::asr::parakeet
