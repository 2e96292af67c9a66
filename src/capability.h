#pragma once

#include "util/json_fwd.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Describes the machine once at start-up and sorts it into a hardware tier by its memory.
namespace corvane::capability {

enum class Tier : std::uint8_t { A, B, C };

std::string_view to_string(Tier tier);

struct Capabilities {
    std::string os;
    std::string arch;
    double total_ram_gb = 0.0;  // bytes / 2^30, not rounded
    bool apple_silicon = false;
    std::optional<double> nvidia_vram_gb;
    Tier tier = Tier::C;

    bool operator==(const Capabilities&) const = default;
    util::Json to_json() const;
};

// Where the physical memory size in bytes comes from.
using MemorySource = std::function<std::uint64_t()>;

// A: 16 GiB or more; B: 8 GiB or more; C: below.
Tier tier_for(double total_ram_gb);

// The machine's physical memory: the online memory blocks under `sysfs_memory_dir` when that
// folder describes them, else the kernel's count of physical pages.
std::uint64_t physical_memory_bytes(const std::filesystem::path& sysfs_memory_dir = "/sys/devices/system/memory");

// The start-up log's description: "linux x86_64 ram=23.4GB tier=A" (memory in GiB, one decimal).
std::string summary(const Capabilities& caps);

Capabilities probe();
Capabilities probe(const MemorySource& memory);

}  // namespace corvane::capability
