/*
 * Validates a whisper.cpp model file by walking its layout without loading any weights. Checker
 * reads through a Reader that starts from the file's size and counts down, so a value or skip that
 * would pass the end fails before it reaches past the file. run takes the parts in file order:
 * magic, header values and weight type, mel filters, vocabulary, then tensor headers until too few
 * bytes remain. Each step starts where the previous one stopped. The first problem ends the walk
 * with an error naming the file.
 */
#include "asr/whisper_file.h"

#include <whisper/ggml.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::asr::whisper {
namespace {

// The weight types ("ftype") that whisper.cpp's ggml turns into a tensor type; any other value
// makes it abort. The quantisation version is stored in the thousands.
constexpr std::int32_t kQuantVersionFactor = WSP_GGML_QNT_VERSION_FACTOR;
bool known_weight_type(std::int32_t ftype) {
    // A negative ftype is refused first, because its remainder would be zero or negative, and zero
    // could match the first range. Example with a factor of 1000: 2002 has base 2, and the base
    // must fall inside one of the two ranges; values in the gap between them are refused.
    if (ftype < 0) return false;
    const std::int32_t base = ftype % kQuantVersionFactor;
    return (base >= WSP_GGML_FTYPE_ALL_F32 && base <= WSP_GGML_FTYPE_MOSTLY_Q4_1) ||
           (base >= WSP_GGML_FTYPE_MOSTLY_Q8_0 && base <= WSP_GGML_FTYPE_MOSTLY_MXFP4);
}

// A header value and the range a Whisper model can have it in (generous: every published
// model sits well inside). Values outside make whisper.cpp build impossible graphs or huge
// allocations.
struct HeaderField {
    std::string_view name;
    std::int32_t min;
    std::int32_t max;
};
// The entries are listed in the order the header stores them, because check_header reads one value
// per entry in sequence.
constexpr std::array<HeaderField, 10> kHeaderFields{{
    {"n_vocab", 51864, 1 << 17},
    {"n_audio_ctx", 16, 1 << 13},
    {"n_audio_state", 16, 1 << 13},
    {"n_audio_head", 1, 256},
    {"n_audio_layer", 1, 128},
    {"n_text_ctx", 16, 1 << 13},
    {"n_text_state", 16, 1 << 13},
    {"n_text_head", 1, 256},
    {"n_text_layer", 1, 128},
    {"n_mels", 1, 512},
}};
// These are positions of entries in kHeaderFields, used to index both that array and the values
// read. Reordering the array without updating them would pair the wrong fields.
enum HeaderIndex { kAudioState = 2, kAudioHead = 3, kTextState = 6, kTextHead = 7 };

constexpr int kMaxDims = 4;
constexpr std::int32_t kMaxNameLength = 1024;
constexpr std::int32_t kMaxFftBins = 4096;

// Reads the file front to back, knowing how much is left.
class Reader {
public:
    Reader(std::ifstream& in, std::uint64_t size) : in_(in), left_(size) {}

    std::uint64_t left() const { return left_; }

    std::optional<std::int32_t> i32() {
        std::int32_t value = 0;
        if (!take(&value, sizeof value)) return std::nullopt;
        return value;
    }
    std::optional<std::uint32_t> u32() {
        std::uint32_t value = 0;
        if (!take(&value, sizeof value)) return std::nullopt;
        return value;
    }
    // A skip longer than what remains is refused before the stream moves, so the count left_, not
    // the stream, is what catches a file that is too short.
    bool skip(std::uint64_t bytes) {
        if (bytes > left_) return false;
        in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
        left_ -= bytes;
        return static_cast<bool>(in_);
    }

private:
    // left_ drops even when the read fails, but every caller stops at the false result, so the
    // count is not used again after a failure.
    bool take(void* out, std::size_t bytes) {
        if (bytes > left_) return false;
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes));
        left_ -= bytes;
        return static_cast<bool>(in_);
    }

    std::ifstream& in_;
    std::uint64_t left_;
};

class Checker {
public:
    Checker(const std::filesystem::path& path, std::ifstream& in, std::uint64_t size)
        : name_(path.filename().string()), read_(in, size) {}

    util::Result<void> run() {
        const auto magic = read_.u32();
        if (!magic || *magic != WSP_GGML_FILE_MAGIC) {
            return util::Error(fmt::format("{} is not a whisper.cpp model file (its magic number is wrong)", name_));
        }
        if (auto header = check_header(); !header) return header;
        if (auto filters = check_mel_filters(); !filters) return filters;
        if (auto vocabulary = check_vocabulary(); !vocabulary) return vocabulary;
        return check_tensors();
    }

private:
    util::Error damaged(const std::string& what) const {
        return util::Error(fmt::format("{} is damaged: {}", name_, what));
    }
    util::Error cut_short(std::string_view where) const { return damaged(fmt::format("it ends inside its {}", where)); }

    util::Result<void> check_header() {
        std::array<std::int32_t, kHeaderFields.size()> values{};
        for (std::size_t i = 0; i < kHeaderFields.size(); ++i) {
            const HeaderField& field = kHeaderFields[i];
            const auto value = read_.i32();
            if (!value) return cut_short("header");
            if (*value < field.min || *value > field.max) {
                return damaged(
                    fmt::format("its header gives {} = {}, outside {}..{}", field.name, *value, field.min, field.max));
            }
            values[i] = *value;
        }
        // The audio and text widths must match: 512 and 384 are refused even though each is in
        // range.
        if (values[kAudioState] != values[kTextState]) {
            return damaged(fmt::format("its header gives n_audio_state = {} but n_text_state = {}", values[kAudioState],
                                       values[kTextState]));
        }
        // Each state width must split evenly into its heads. For example, 384 with 6 heads gives
        // 64 per head and passes, while 384 with 5 leaves 4 over and is refused.
        for (auto [state, head] : {std::pair{kAudioState, kAudioHead}, std::pair{kTextState, kTextHead}}) {
            if (values[state] % values[head] != 0) {
                return damaged(fmt::format("its header gives {} = {}, which {} = {} does not divide",
                                           kHeaderFields[state].name, values[state], kHeaderFields[head].name,
                                           values[head]));
            }
        }
        const auto ftype = read_.i32();
        if (!ftype) return cut_short("header");
        if (!known_weight_type(*ftype)) return damaged(fmt::format("its weight type {} is unknown", *ftype));
        return util::ok();
    }

    util::Result<void> check_mel_filters() {
        const auto n_mel = read_.i32();
        const auto n_fft = read_.i32();
        if (!n_mel || !n_fft) return cut_short("mel filters");
        // n_mel reuses the n_mels bound of 512 from the header table. The byte count is computed
        // in 64 bits: 80 × 201 floats skip 64320 bytes, and the largest allowed, 512 × 4096 × 4,
        // is 8 MiB.
        if (*n_mel < 1 || *n_mel > kHeaderFields[9].max || *n_fft < 1 || *n_fft > kMaxFftBins) {
            return damaged(fmt::format("its mel filters are {} × {}", *n_mel, *n_fft));
        }
        if (!read_.skip(static_cast<std::uint64_t>(*n_mel) * static_cast<std::uint64_t>(*n_fft) * sizeof(float))) {
            return cut_short("mel filters");
        }
        return util::ok();
    }

    util::Result<void> check_vocabulary() {
        const auto count = read_.i32();
        if (!count) return cut_short("vocabulary");
        // The count is bounded by n_vocab's upper limit, not compared with the header's n_vocab.
        // Each word is a 32-bit unsigned length followed by that many bytes, so a length too large
        // for the rest of the file fails in skip.
        if (*count < 0 || *count > kHeaderFields[0].max) {
            return damaged(fmt::format("its vocabulary has {} words", *count));
        }
        for (std::int32_t i = 0; i < *count; ++i) {
            const auto length = read_.u32();
            if (!length || !read_.skip(*length)) return cut_short("vocabulary");
        }
        return util::ok();
    }

    // whisper.cpp reads tensors until fewer than three header words are left.
    util::Result<void> check_tensors() {
        // A tail of one to eleven bytes is left unread and accepted.
        for (int index = 0; read_.left() >= 3 * sizeof(std::int32_t); ++index) {
            if (auto tensor = check_tensor(index); !tensor) return tensor;
        }
        return util::ok();
    }

    util::Result<void> check_tensor(int index) {
        const auto n_dims = read_.i32();
        const auto name_length = read_.i32();
        const auto type = read_.i32();
        if (!n_dims || !name_length || !type) return cut_short("tensors");
        const std::string tensor = fmt::format("tensor {}", index);
        if (*n_dims < 1 || *n_dims > kMaxDims) return damaged(fmt::format("{} has {} dimensions", tensor, *n_dims));
        if (*name_length < 1 || *name_length > kMaxNameLength) {
            return damaged(fmt::format("{} has a name of {} bytes", tensor, *name_length));
        }
        // Types outside the enumeration, or with a block size of zero or less, are refused. This
        // also keeps the later divisions by the block size away from zero.
        if (*type < 0 || *type >= WSP_GGML_TYPE_COUNT || wsp_ggml_blck_size(static_cast<wsp_ggml_type>(*type)) <= 0) {
            return damaged(fmt::format("{} has the unknown type {}", tensor, *type));
        }
        const auto ggml_type = static_cast<wsp_ggml_type>(*type);
        std::int64_t elements = 1;
        std::int32_t first = 0;
        for (int d = 0; d < *n_dims; ++d) {
            const auto extent = read_.i32();
            if (!extent) return cut_short("tensors");
            if (*extent < 1) return damaged(fmt::format("{} has the extent {}", tensor, *extent));
            if (d == 0) first = *extent;
            // elements is 64-bit and checked after every product, and each extent fits in 31 bits,
            // so no single multiplication can overflow before the check.
            elements *= *extent;
            if (elements > std::numeric_limits<std::int32_t>::max()) {
                return damaged(fmt::format("{} has more elements than whisper.cpp can count", tensor));
            }
        }
        const std::int64_t block = wsp_ggml_blck_size(ggml_type);
        // Only the first extent must be a whole number of blocks. Example with 32-element blocks:
        // a first extent of 4096 gives 128 blocks, while 4100 is refused.
        if (first % block != 0) {
            return damaged(
                fmt::format("{} has rows of {} elements, not a whole number of blocks of {}", tensor, first, block));
        }
        // Example: a 4096 × 4096 tensor of a type with 32-element blocks of 18 bytes has 16777216
        // elements, 524288 blocks and 9437184 bytes of data.
        const auto bytes = static_cast<std::uint64_t>(elements / block) * wsp_ggml_type_size(ggml_type);
        if (!read_.skip(static_cast<std::uint64_t>(*name_length)) || !read_.skip(bytes)) return cut_short("tensors");
        return util::ok();
    }

    std::string name_;
    Reader read_;
};

}  // namespace

util::Result<void> check_model_file(const std::filesystem::path& path) {
    std::error_code failed;
    const std::uint64_t size = std::filesystem::file_size(path, failed);
    if (failed) return util::Error(fmt::format("cannot read {}: {}", path.filename().string(), failed.message()));
    std::ifstream in(path, std::ios::binary);
    if (!in) return util::Error(fmt::format("cannot open {}", path.filename().string()));
    return Checker(path, in, size).run();
}

}  // namespace corvane::asr::whisper
