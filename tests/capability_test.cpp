/*
 * Tests the capability probe, which takes the memory size from an injected function, derives tier
 * A, B or C from it and renders the result as JSON and as a one-line summary. It also tests
 * physical_memory_bytes, which adds up the online memory blocks in a sysfs-style folder and falls
 * back to the page count when that folder gives nothing.
 */
#include "capability.h"

#include "fakes/scratch_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

using corvane::capability::Capabilities;
using corvane::capability::Tier;
using corvane::testing::ScratchDir;
namespace capability = corvane::capability;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

TEST(Probe, TierByInjectedMemory) {
    struct Case {
        std::uint64_t bytes;
        Tier tier;
    };
    // The rows put the tier boundaries at 16 GiB and 8 GiB: a size exactly on a boundary gets the
    // higher tier, one byte less gets the lower.
    const Case cases[] = {
        {64 * GiB, Tier::A},
        {16 * GiB, Tier::A},
        {16 * GiB - 1, Tier::B},
        {static_cast<std::uint64_t>(15.99 * GiB), Tier::B},
        {8 * GiB, Tier::B},
        {8 * GiB - 1, Tier::C},
        {static_cast<std::uint64_t>(7.99 * GiB), Tier::C},
        {0, Tier::C},
    };
    for (const auto& c : cases) {
        const Capabilities caps = capability::probe([&] { return c.bytes; });
        EXPECT_EQ(caps.tier, c.tier) << c.bytes;
        // total_ram_gb is the byte count divided by 2^30 with no rounding.
        EXPECT_EQ(caps.total_ram_gb, static_cast<double>(c.bytes) / static_cast<double>(GiB)) << c.bytes;
    }
    // 17179869184 is 16 × 2^30, so the figure is exactly 16.0.
    EXPECT_EQ(capability::probe([] { return 17179869184ull; }).total_ram_gb, 16.0);
}

TEST(Probe, FixedFieldsAndJsonForm) {
    const Capabilities caps = capability::probe([] { return 24 * GiB; });
    EXPECT_EQ(caps.os, "linux");
    EXPECT_EQ(caps.arch, "x86_64");
    EXPECT_FALSE(caps.apple_silicon);
    EXPECT_EQ(caps.nvidia_vram_gb, std::nullopt);
    // The JSON keeps this key order and writes whole numbers with a decimal point (24.0); a
    // missing VRAM figure is null.
    EXPECT_EQ(
        corvane::util::to_compact(caps.to_json()),
        R"({"os":"linux","arch":"x86_64","total_ram_gb":24.0,"apple_silicon":false,"nvidia_vram_gb":null,"tier":"A",)"
        R"("gpu_backend":false})");
    EXPECT_EQ(capability::to_string(Tier::B), "B");
    EXPECT_EQ(capability::to_string(Tier::C), "C");
}

// The start-up line gives the memory in GiB with one decimal, never in exponent form.
TEST(Probe, SummaryGivesTheMemoryWithOneDecimal) {
    struct Case {
        std::uint64_t bytes;
        const char* summary;
    };
    const Case cases[] = {
        {24 * GiB, "linux x86_64 ram=24.0GB tier=A"},
        {static_cast<std::uint64_t>(23.43 * GiB), "linux x86_64 ram=23.4GB tier=A"},
        {static_cast<std::uint64_t>(7.99 * GiB), "linux x86_64 ram=8.0GB tier=C"},
        {512 * GiB, "linux x86_64 ram=512.0GB tier=A"},
        {0, "linux x86_64 ram=0.0GB tier=C"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capability::summary(capability::probe([&] { return c.bytes; })), c.summary) << c.bytes;
    }
}

TEST(PhysicalMemory, SumsOnlineMemoryBlocks) {
    ScratchDir sysfs;
    // 0x8000000 bytes is 128 MiB per block.
    sysfs.write("block_size_bytes", "8000000\n");  // 128 MiB, in hex
    // 24 blocks, of which the first 20 are online.
    for (int i = 0; i < 24; ++i) sysfs.write("memory" + std::to_string(i) + "/online", i < 20 ? "1\n" : "0\n");
    // Entries named like "online" outside a memoryN folder must not be counted, or the sum would
    // change.
    sysfs.write("memory_tiers/online", "1\n");  // not a block
    sysfs.write("auto_online_blocks", "online\n");
    // 20 online blocks × 128 MiB.
    EXPECT_EQ(capability::physical_memory_bytes(sysfs.path()), 20ull * 128 * (1 << 20));
}

TEST(PhysicalMemory, FallsBackToThePageCount) {
    ScratchDir empty;
    // An empty folder has no block size, so the count falls back to the page count.
    const auto fallback = capability::physical_memory_bytes(empty.path());
    EXPECT_GT(fallback, 0u);
    EXPECT_EQ(capability::physical_memory_bytes(empty / "missing"), fallback);
    // The real blocks cover memory the page count leaves out, so the result there is at least the
    // fallback.
    EXPECT_GE(capability::physical_memory_bytes(), fallback) << "the blocks include memory the kernel keeps";
}

}  // namespace
