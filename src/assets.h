#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

// The web pages, scripts and style sheets built into the program. The build compresses each
// file of the web build with brotli (cmake/web_assets.cmake); a file is decompressed only when
// it is served. Everything here is read-only and safe to call from any thread.
namespace corvane::assets {

struct EmbeddedAsset {
    std::string_view path;                  // "/index.html", "/assets/main-1a2b.js"
    std::span<const unsigned char> brotli;  // the stored, compressed bytes
    std::size_t size = 0;                   // the size of the file once decompressed
};

// Every embedded file, sorted by path. Defined by the generated index source.
std::span<const EmbeddedAsset> index();

// The MIME type for a path, by its extension (ASCII case ignored): "text/html", "text/css",
// "text/javascript" (scripts and modules), "application/json", images and fonts; anything else
// "application/octet-stream".
std::string_view content_type(std::string_view path);

// Decompresses a brotli stream that must yield exactly `expected_size` bytes. Errors: the
// stream is corrupt, truncated, or of another size.
util::Result<std::string> decompress(std::span<const unsigned char> brotli, std::size_t expected_size);

struct Served {
    std::string body;
    std::string_view content_type;
};

// The file for a request path ("/index.html"; "" and "/" mean "/index.html"; a query or
// fragment is ignored). None when the index has no such path or its bytes do not decompress.
std::optional<Served> serve(std::string_view request_path);

// The window icon, a 32×32 RGBA PNG rendered from icons/app.svg.
std::span<const unsigned char> window_icon_png();
// The tray icon, a 44×34 PNG of black bars on transparent, rendered from icons/tray.svg.
std::span<const unsigned char> tray_icon_png();

}  // namespace corvane::assets
