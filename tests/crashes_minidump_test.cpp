#include "crashes/minidump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace corvane::crashes::minidump;

namespace {

std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

struct FakeStream {
    std::uint32_t type;
    std::string bytes;
};

// A minimal minidump: header, directory, then the streams' bytes in order. Every "@N" in a
// stream's bytes is replaced by the file offset of stream N (for the memory list's descriptors).
std::vector<std::byte> make_dump(std::vector<FakeStream> streams) {
    const std::uint32_t directory = 32;
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = directory + 12 * static_cast<std::uint32_t>(streams.size());
    for (const auto& s : streams) {
        offsets.push_back(at);
        at += static_cast<std::uint32_t>(s.bytes.size());
    }
    for (auto& s : streams) {
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            // 4 bytes, like the offset it becomes. Appended, not "@" + string: g++ 12 reports a false
            // -Wrestrict on that operator+ at -O3 (GCC bug 105329).
            std::string mark = "@";
            mark += std::to_string(i) + "__";
            for (auto pos = s.bytes.find(mark); pos != std::string::npos; pos = s.bytes.find(mark)) {
                s.bytes.replace(pos, 4, u32(offsets[i]));
            }
        }
    }
    std::string file = u32(0x504d444d) + u32(0xa793) + u32(static_cast<std::uint32_t>(streams.size())) +
                       u32(directory) + std::string(16, '\0');
    for (std::size_t i = 0; i < streams.size(); ++i) {
        file += u32(streams[i].type) + u32(static_cast<std::uint32_t>(streams[i].bytes.size())) + u32(offsets[i]);
    }
    for (const auto& s : streams) file += s.bytes;
    auto bytes = std::as_bytes(std::span(file));
    return {bytes.begin(), bytes.end()};
}

std::string text_of(const std::vector<std::byte>& dump) {
    return std::string(reinterpret_cast<const char*>(dump.data()), dump.size());
}

TEST(CrashesMinidump, StripRemovesCommandLineEnvironmentAuxvAndTheirCopiesInDumpedMemory) {
    const std::string stack =
        "frame:" + std::string("API_TOKEN=s3cret\0HOME=/home/ann\0", 32) + "/usr/bin/corvane\0--flag\0" + ":frame";
    auto dump = make_dump({
        {kThreadListStream, "thread-list-bytes"},
        {kLinuxCmdLine, std::string("/usr/bin/corvane\0--flag\0", 24)},
        {kLinuxEnviron, std::string("API_TOKEN=s3cret\0HOME=/home/ann\0", 32)},
        {kMemoryListStream, u32(1) + u64(0x7ffd0000) + u32(static_cast<std::uint32_t>(stack.size())) + "@5__"},
        {kLinuxAuxv, std::string(64, '\x11')},
        {kExceptionStream, stack},  // any stream: the memory descriptor points here
    });
    auto before = *read_directory(dump);
    ASSERT_TRUE(strip_private_streams(dump).ok());
    auto after = read_directory(dump);
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), before.size());

    const std::uint32_t removed[] = {kLinuxCmdLine, kLinuxEnviron, kLinuxAuxv};
    for (std::size_t i = 0; i < before.size(); ++i) {
        bool gone = std::find(std::begin(removed), std::end(removed), before[i].type) != std::end(removed);
        EXPECT_EQ((*after)[i].type, gone ? kUnusedStream : before[i].type) << i;
        EXPECT_EQ((*after)[i].size, gone ? 0u : before[i].size) << i;
    }
    std::string file = text_of(dump);
    for (const char* secret : {"s3cret", "/home/ann", "/usr/bin/corvane", "--flag", "\x11\x11\x11\x11"}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(file.find("thread-list-bytes"), std::string::npos);
    EXPECT_NE(file.find("frame:"), std::string::npos);
    EXPECT_NE(file.find(":frame"), std::string::npos);
}

TEST(CrashesMinidump, MalformedDumpsAreRefusedAndLeftUnchanged) {
    auto good = make_dump({{kLinuxEnviron, "A=1"}, {kMemoryListStream, u32(1) + u64(0) + u32(3) + "@0__"}});
    auto with = [&](std::size_t at, std::uint32_t value) {
        auto dump = good;
        std::memcpy(dump.data() + at, &value, 4);
        return dump;
    };
    const std::size_t memory_list = 32 + 24 + 3;  // header, two entries, the environment's bytes
    const std::vector<std::byte> cases[] = {
        {},
        std::vector<std::byte>(good.begin(), good.begin() + 20),
        with(0, 0x58444d4d),                   // signature
        with(8, 1000),                         // directory runs past the end
        with(32 + 8, 1u << 30),                // a stream starts past the end
        with(memory_list, 50),                 // more descriptors than the list holds
        with(memory_list + 4 + 12, 1u << 30),  // memory past the end
    };
    for (const auto& original : cases) {
        auto dump = original;
        EXPECT_FALSE(strip_private_streams(dump).ok());
        EXPECT_EQ(dump, original);
    }
}

}  // namespace
