/*
 * Serves embedded, Brotli-compressed files by request path. serve strips the query and fragment
 * and maps an empty or root path to /index.html. It then binary-searches the embedded index and
 * decompresses the match to exactly its recorded size. A missing file and a failed decompression
 * both give no result; only the failure is logged. The content type comes from the path's ending.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "util/log.h"

namespace corvane::assets {

namespace {

constexpr const char* kTarget = "corvane_lib::assets";

// Each path is matched as a suffix in this order, first match winning, ignoring ASCII case, so
// "/APP.JS" gets text/javascript.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".jpg", "image/jpeg"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
}};

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (suffix.size() > text.size()) return false;
    return std::equal(
        suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            return lower(a) == lower(b);
        });
}

// Example: "/?v=2" cuts to "/" and becomes "/index.html", and "/app.js#x" becomes "/app.js". The
// result is a view into request_path.
std::string_view normalised_path(std::string_view request_path) {
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    if (request_path.empty() || request_path == "/") return "/index.html";
    return request_path;
}

}  // namespace

std::string_view content_type(std::string_view path) {
    for (const auto& [extension, type] : kTypes) {
        if (ends_with_ignoring_case(path, extension)) return type;
    }
    return "application/octet-stream";
}

util::Result<std::string> decompress(std::span<const unsigned char> brotli, std::size_t expected_size) {
    // One byte of room beyond the expected size shows a stream that decodes to more than it should.
    std::string probe(expected_size + 1, '\0');
    // decoded_size goes in as the buffer's room and comes back as the number of bytes written.
    // With an expected size of 100, an exact decode gives 100, a short one gives a size mismatch,
    // and one needing more than the 101 bytes does not succeed.
    std::size_t decoded_size = probe.size();
    const auto result = BrotliDecoderDecompress(brotli.size(), brotli.data(), &decoded_size,
                                                reinterpret_cast<std::uint8_t*>(probe.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return util::Error("embedded asset does not decompress");
    }
    if (decoded_size != expected_size) {
        return util::Error(
            fmt::format("embedded asset decompressed to {} bytes, expected {}", decoded_size, expected_size));
    }
    probe.resize(decoded_size);
    return probe;
}

std::optional<Served> serve(std::string_view request_path) {
    const std::string_view path = normalised_path(request_path);
    const auto files = index();
    // lower_bound relies on index() being sorted by path in ascending order. The equality check
    // that follows rejects the nearest larger path when there is no exact match.
    const auto it = std::lower_bound(files.begin(), files.end(), path,
                                     [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == files.end() || it->path != path) return std::nullopt;
    auto body = decompress(it->brotli, it->size);
    if (!body) {
        log::error(kTarget, "{}: {}", path, body.error().chain());
        return std::nullopt;
    }
    return Served{std::move(body).value(), content_type(path)};
}

}  // namespace corvane::assets
