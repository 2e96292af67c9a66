#pragma once

#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Reading and trimming minidumps (the published format: a header, a stream directory, and the
// streams it points at) that the native-crash reporter takes of the app.
namespace corvane::crashes::minidump {

// Stream types that matter here.
inline constexpr std::uint32_t kUnusedStream = 0;
inline constexpr std::uint32_t kThreadListStream = 3;
inline constexpr std::uint32_t kMemoryListStream = 5;
inline constexpr std::uint32_t kExceptionStream = 6;
inline constexpr std::uint32_t kLinuxCmdLine = 0x47670006;
inline constexpr std::uint32_t kLinuxEnviron = 0x47670007;
inline constexpr std::uint32_t kLinuxAuxv = 0x47670008;

struct Stream {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

// The stream directory of a minidump. Fails when `dump` is not a minidump or its directory or a
// stream lies outside it. Pure.
util::Result<std::vector<Stream>> read_directory(std::span<const std::byte> dump);

// Removes the process's command line, environment and auxiliary vector: their bytes are zeroed
// and their directory entries become unused streams, so every reader still reads the dump.
// The argument and environment strings also live at the top of the main thread's stack, which
// the dump may hold: every copy of them in the dumped memory is zeroed as well.
// Fails (and changes nothing) when `dump` is not a well-formed minidump. Pure.
util::Result<void> strip_private_streams(std::vector<std::byte>& dump);

}  // namespace corvane::crashes::minidump
