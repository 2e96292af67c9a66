/*
 * Checks the web assets built into the program against the folder the build packed them from:
 * every file there must be indexed and served byte for byte with its extension's content type.
 * Request paths must map onto the index exactly, and decompression must fail on wrong sizes and
 * broken streams. The source folder is read from a file the build writes beside the tests.
 */
#include "assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fakes/scratch_dir.h"

namespace corvane::assets {
namespace {

namespace fs = std::filesystem;

// The folder the build packed (web/dist, or the fallback pages when there is no web build).
fs::path packed_source_dir() {
    auto text = testing::ScratchDir::read(fs::path(CORVANE_BINARY_DIR) / "web-assets" / "source-dir.txt");
    // ADD_FAILURE does not end the test, so an empty path is returned in place of the folder.
    if (!text) ADD_FAILURE() << "the build wrote no web-assets/source-dir.txt";
    return text.value_or("");
}

TEST(Assets, EveryBuiltFileIsServedByteForByteWithItsType) {
    const fs::path source = packed_source_dir();
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file()) continue;
        // Appended rather than `"/" + string`: g++ 12 at -O3 reports a false -Wrestrict on that
        // operator+ (GCC bug 105329), which fails the release build.
        std::string path = "/";
        // Relative paths in generic form use forward slashes, matching the index's paths once the
        // leading slash is added.
        path += fs::relative(entry.path(), source).generic_string();
        on_disk.insert(path);
    }
    ASSERT_TRUE(on_disk.count("/index.html"));
    ASSERT_TRUE(on_disk.count("/overlay.html"));

    std::set<std::string> indexed;
    for (const auto& asset : index()) {
        indexed.insert(std::string(asset.path));
        // The compressed form may exceed the file by less than 64 bytes, never more.
        EXPECT_LT(asset.brotli.size(), asset.size + 64) << asset.path;
        const auto served = serve(asset.path);
        ASSERT_TRUE(served) << asset.path;
        EXPECT_EQ(served->body, testing::ScratchDir::read(source / std::string(asset.path.substr(1))).value())
            << asset.path;
        EXPECT_EQ(served->content_type, content_type(asset.path));
        if (asset.path.ends_with(".js")) {
            EXPECT_EQ(served->content_type, "text/javascript");
        }
        if (asset.path.ends_with(".html")) {
            EXPECT_EQ(served->content_type, "text/html");
        }
        if (asset.path.ends_with(".css")) {
            EXPECT_EQ(served->content_type, "text/css");
        }
    }
    // Equal sets mean the index holds no file the folder lacks and misses none it has.
    EXPECT_EQ(indexed, on_disk);
}

TEST(Assets, RequestPathsMapOntoTheIndexAndNothingElseIsServed) {
    const auto index_page = serve("/index.html");
    ASSERT_TRUE(index_page);
    // An empty path and "/" both mean the index page, and a query or fragment is dropped before
    // the lookup.
    for (const char* same : {"", "/", "/index.html?x=1", "/index.html#top"}) {
        const auto served = serve(same);
        ASSERT_TRUE(served) << same;
        EXPECT_EQ(served->body, index_page->body) << same;
    }
    // Lookup is exact and case-sensitive: a missing leading slash, a parent step, other
    // capitalisation, a folder, a trailing slash or a doubled slash all miss.
    for (const char* missing :
         {"/missing.html", "index.html", "/../index.html", "/INDEX.HTML", "/assets/", "/index.html/", "//index.html"}) {
        EXPECT_FALSE(serve(missing)) << missing;
    }
}

TEST(Assets, ContentTypeByExtension) {
    // The extension is matched without regard to case, and a path with no dot, even one ending in
    // js, is served as octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/a/main-X1.js", "text/javascript"},
        {"/m.mjs", "text/javascript"},
        {"/s.CSS", "text/css"},
        {"/i.svg", "image/svg+xml"},
        {"/i.png", "image/png"},
        {"/f.woff2", "font/woff2"},
        {"/d.json", "application/json"},
        {"/x.bin", "application/octet-stream"},
        {"/noextension", "application/octet-stream"},
        {"/js", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

TEST(Assets, CorruptOrMisSizedStreamsAreErrors) {
    const auto& page = index().front();
    EXPECT_TRUE(decompress(page.brotli, page.size));
    // The given size must match exactly: one byte more or less than the real page is an error, as
    // are a stream cut in half and bytes that are no Brotli stream.
    EXPECT_FALSE(decompress(page.brotli, page.size - 1));
    EXPECT_FALSE(decompress(page.brotli, page.size + 1));
    EXPECT_FALSE(decompress(page.brotli.first(page.brotli.size() / 2), page.size));
    const unsigned char garbage[] = {0xff, 0x00, 0x12, 0x34, 0x56};
    EXPECT_FALSE(decompress(garbage, 10));
}

}  // namespace
}  // namespace corvane::assets
