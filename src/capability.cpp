/*
 * Describes the build and the machine: the operating system and processor come from compile-time
 * macros, and the memory size is read at run time. `probe()` reads memory from the sysfs memory
 * blocks and falls back to the kernel's page count. `probe(memory)` takes any byte source, so a
 * chosen byte count can drive the conversion to GiB and the tier choice. The resulting
 * `Capabilities` is serialised by `to_json` and condensed for the log by `summary`.
 */
#include "capability.h"

#include "util/format.h"
#include "util/json.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>

namespace corvane::capability {
namespace {

// 2^30, so 17179869184 bytes divide to exactly 16.0.
constexpr double GIB = 1073741824.0;

#if defined(__APPLE__)
constexpr std::string_view OS = "macos";
#else
constexpr std::string_view OS = "linux";
#endif

#if defined(__x86_64__)
constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view ARCH = "aarch64";
#else
constexpr std::string_view ARCH = "unknown";
#endif

#if defined(__APPLE__) && defined(__aarch64__)
constexpr bool APPLE_SILICON = true;
#else
constexpr bool APPLE_SILICON = false;
#endif

// Returns no value when the file cannot be opened or holds no line at all; a file holding just a
// newline gives an empty string.
std::optional<std::string> first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// The sum of the online memory blocks, which counts memory that the kernel reserved for itself
// (unlike the page count), so a 16 GiB machine reads as 16 GiB.
std::optional<std::uint64_t> sysfs_memory_bytes(const std::filesystem::path& dir) {
    auto block_size_text = first_line(dir / "block_size_bytes");
    if (!block_size_text) return std::nullopt;
    std::uint64_t block_size = 0;
    try {
        // The file holds hexadecimal text, so "8000000" reads as 134217728. Text with no leading
        // hex digit, or a value out of range, throws and falls back; trailing characters are
        // ignored.
        block_size = std::stoull(*block_size_text, nullptr, 16);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::uint64_t online_blocks = 0;
    std::error_code ec;
    // The error_code overloads stop the loop on a listing error instead of throwing; the error is
    // checked after the loop.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Keeps only "memory" followed by digits: the bare name "memory" (six letters) is skipped
        // here, and any other character after the prefix is rejected below.
        if (!name.starts_with("memory") || name.size() == 6) continue;
        if (name.find_first_not_of("0123456789", 6) != std::string::npos) continue;
        // An unreadable "online" file, or any text other than exactly "1", leaves the block
        // uncounted.
        if (first_line(it->path() / "online") == "1") ++online_blocks;
    }
    // Any of these sends the caller to the page count. For example, 128 online blocks of 128 MiB
    // give 16 GiB.
    if (ec || block_size == 0 || online_blocks == 0) return std::nullopt;
    return block_size * online_blocks;
}

std::uint64_t page_count_bytes() {
    // sysconf reports failure as -1, which the check below turns into 0 bytes; probe then reports
    // 0.0 GB and tier C.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

// Tier::C, and any value outside the enumeration, falls through to "C".
std::string_view to_string(Tier tier) {
    switch (tier) {
        case Tier::A:
            return "A";
        case Tier::B:
            return "B";
        case Tier::C:
            break;
    }
    return "C";
}

std::string summary(const Capabilities& caps) {
    return caps.os + " " + caps.arch + " ram=" + util::fixed1(caps.total_ram_gb) +
           "GB tier=" + std::string(to_string(caps.tier));
}

// Both bounds are inclusive: 16.0 gives A, 15.9 gives B, 7.99 gives C.
Tier tier_for(double total_ram_gb) {
    if (total_ram_gb >= 16.0) return Tier::A;
    if (total_ram_gb >= 8.0) return Tier::B;
    return Tier::C;
}

std::uint64_t physical_memory_bytes(const std::filesystem::path& sysfs_memory_dir) {
    if (auto bytes = sysfs_memory_bytes(sysfs_memory_dir)) return *bytes;
    return page_count_bytes();
}

Capabilities probe(const MemorySource& memory) {
    // For example, 8589934592 bytes give 8.0 and tier B.
    const double gb = static_cast<double>(memory()) / GIB;
    // No VRAM probe runs here, so nvidia_vram_gb is always left empty by probe.
    return Capabilities{std::string(OS), std::string(ARCH), gb, APPLE_SILICON, std::nullopt, tier_for(gb)};
}

Capabilities probe() {
    return probe([] { return physical_memory_bytes(); });
}

util::Json Capabilities::to_json() const {
    util::Json out = util::Json::object();
    out["os"] = os;
    out["arch"] = arch;
    out["total_ram_gb"] = total_ram_gb;
    out["apple_silicon"] = apple_silicon;
    // An empty VRAM value is written as JSON null rather than being omitted.
    out["nvidia_vram_gb"] = nvidia_vram_gb ? util::Json(*nvidia_vram_gb) : util::Json(nullptr);
    out["tier"] = to_string(tier);
    // The speech and language models are built for the processor only here, whatever card the
    // machine holds.
    out["gpu_backend"] = false;
    return out;
}

}  // namespace corvane::capability
