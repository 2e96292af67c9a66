/*
 * Validates a minidump's header and stream directory, then removes the process's command line,
 * environment and auxiliary vector in place. read_directory bounds-checks every used stream,
 * memory_regions turns the memory list into file ranges, and strip_private_streams gathers the
 * argument and environment strings, zeroes every copy of them inside those ranges, then zeroes the
 * private streams and marks their entries unused. Every check runs before the first write, so a
 * rejected dump is left untouched.
 */
#include "crashes/minidump.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::crashes::minidump {

namespace {

constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP", little-endian
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDirectoryEntrySize = 12;

// Reads in host byte order with no bounds check: callers first prove, through fits or a size
// check, that the four bytes at `at` lie inside `bytes`.
std::uint32_t read_u32(std::span<const std::byte> bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

void write_u32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

// Compares against the remaining length instead of adding offset and size, so the check cannot
// overflow; with 100 bytes, offset 90 and size 20 fails because 20 exceeds 10.
bool fits(std::span<const std::byte> bytes, std::uint64_t offset, std::uint64_t size) {
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

bool is_private(std::uint32_t type) { return type == kLinuxCmdLine || type == kLinuxEnviron || type == kLinuxAuxv; }

struct Region {
    std::size_t offset;
    std::size_t size;
};

// The file ranges of the dumped memory (the memory list holds every thread's stack too).
util::Result<std::vector<Region>> memory_regions(std::span<const std::byte> dump, const std::vector<Stream>& streams) {
    constexpr std::size_t kDescriptorSize = 16;  // start address (8), size (4), file offset (4)
    std::vector<Region> regions;
    for (const Stream& stream : streams) {
        if (stream.type != kMemoryListStream) continue;
        if (stream.size < 4) return util::Error("minidump memory list truncated");
        std::uint32_t count = read_u32(dump, stream.offset);
        // Multiplies in 64 bits so a huge count cannot wrap; a 36-byte stream holds its 4-byte
        // count and at most two descriptors.
        if (std::uint64_t{count} * kDescriptorSize > stream.size - 4)
            return util::Error("minidump memory list truncated");
        for (std::uint32_t i = 0; i < count; ++i) {
            std::size_t at = stream.offset + 4 + i * kDescriptorSize;
            std::uint32_t size = read_u32(dump, at + 8);
            std::uint32_t offset = read_u32(dump, at + 12);
            if (!fits(dump, offset, size)) return util::Error("minidump memory out of bounds");
            regions.push_back({offset, size});
        }
    }
    return regions;
}

// The NUL-separated strings of a command-line or environment stream.
std::vector<std::string> strings_of(std::span<const std::byte> dump, const Stream& stream) {
    std::vector<std::string> out;
    std::string_view text(reinterpret_cast<const char*>(dump.data()) + stream.offset, stream.size);
    while (!text.empty()) {
        // A last string without a NUL makes find return npos, which min turns into the rest of the
        // text; empty pieces from adjacent NULs are dropped, so "a\0\0b" gives "a" and "b".
        std::size_t end = std::min(text.find('\0'), text.size());
        if (end > 0) out.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

void zero_copies(std::vector<std::byte>& dump, const Region& region, const std::string& needle) {
    auto begin = dump.begin() + static_cast<std::ptrdiff_t>(region.offset);
    auto end = begin + static_cast<std::ptrdiff_t>(region.size);
    auto bytes = std::as_bytes(std::span(needle));
    // Each match is a complete copy inside the region, so the fill stays within it and the search
    // resumes just past the zeroed bytes; the needle is never empty because strings_of drops empty
    // strings.
    for (auto at = std::search(begin, end, bytes.begin(), bytes.end()); at != end;
         at = std::search(at, end, bytes.begin(), bytes.end())) {
        at = std::fill_n(at, bytes.size(), std::byte{0});
    }
}

}  // namespace

util::Result<std::vector<Stream>> read_directory(std::span<const std::byte> dump) {
    // The header holds the signature at byte 0, the directory entry count at byte 8 and the
    // directory's file offset at byte 12.
    if (dump.size() < kHeaderSize || read_u32(dump, 0) != kSignature) return util::Error("not a minidump");
    std::uint32_t count = read_u32(dump, 8);
    std::uint32_t directory = read_u32(dump, 12);
    if (!fits(dump, directory, std::uint64_t{count} * kDirectoryEntrySize)) {
        return util::Error("minidump directory out of bounds");
    }
    std::vector<Stream> streams;
    streams.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t at = directory + i * kDirectoryEntrySize;
        Stream stream{read_u32(dump, at), read_u32(dump, at + 4), read_u32(dump, at + 8)};
        // Unused entries skip the bounds check, since strip_private_streams rewrites entries to
        // this type with zero size and offset.
        if (stream.type != kUnusedStream && !fits(dump, stream.offset, stream.size)) {
            return util::Error("minidump stream out of bounds");
        }
        streams.push_back(stream);
    }
    return streams;
}

util::Result<void> strip_private_streams(std::vector<std::byte>& dump) {
    auto streams = read_directory(dump);
    if (!streams) return streams.error();
    auto regions = memory_regions(dump, *streams);
    if (!regions) return regions.error();
    std::vector<std::string> secrets;
    // Strings are gathered before any stream is zeroed, because the zeroing below erases the text
    // they are read from; the auxiliary vector is zeroed but not searched for.
    for (const Stream& stream : *streams) {
        if (stream.type != kLinuxCmdLine && stream.type != kLinuxEnviron) continue;
        auto found = strings_of(dump, stream);
        secrets.insert(secrets.end(), found.begin(), found.end());
    }
    for (const Region& region : *regions) {
        for (const std::string& secret : secrets) zero_copies(dump, region, secret);
    }

    // Entries keep their positions and the count is unchanged, so index i still addresses the i-th
    // entry read above.
    std::uint32_t directory = read_u32(dump, 12);
    for (std::size_t i = 0; i < streams->size(); ++i) {
        const Stream& stream = (*streams)[i];
        if (!is_private(stream.type)) continue;
        std::fill_n(dump.begin() + stream.offset, stream.size, std::byte{0});
        std::size_t at = directory + i * kDirectoryEntrySize;
        write_u32(dump, at, kUnusedStream);
        write_u32(dump, at + 4, 0);
        write_u32(dump, at + 8, 0);
    }
    return {};
}

}  // namespace corvane::crashes::minidump
