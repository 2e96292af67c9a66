// Masking of user names in a crash envelope before upload: every pass over a 10 MB envelope
// (JSON text with home-folder paths, then a binary minidump-like part with UTF-16LE strings).
// A memchr scan for an absent byte over the same buffer is the physical limit it compares to.
#include "crashes/envelope_scrub.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <span>

namespace {

constexpr std::size_t kEnvelopeBytes = 10 * 1024 * 1024;

std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Half JSON text with a home-folder path every ~200 bytes, half binary with UTF-16LE paths.
std::string envelope_like(std::size_t size) {
    const std::string json =
        R"j({"function":"corvane::pipeline::run()","abs_path":"/home/alice/src/corvane/src/pipeline.cpp","lineno":421},)j"
        R"j({"function":"start_thread","package":"/usr/lib/x86_64-linux-gnu/libc.so.6","instruction_addr":"0x7f3a"},)j";
    std::string bytes;
    while (bytes.size() < size / 2) bytes += json;
    std::mt19937 rng(11);
    const std::string wide = utf16("C:\\Users\\alice\\AppData\\corvane.dll") + utf16("/home/alice/.local/lib.so");
    while (bytes.size() < size) {
        for (int i = 0; i < 256; ++i) bytes += static_cast<char>(rng() % 251);  // never 0xFE
        bytes += wide;
    }
    bytes.resize(size);
    return bytes;
}

void BM_MaskUserNames10MB(benchmark::State& state) {
    std::string bytes = envelope_like(kEnvelopeBytes);
    const std::vector<std::string> homes = {"/root", "/srv/homes/alice"};
    for (auto _ : state) {
        corvane::crashes::envelope_scrub::mask_user_names(std::span<char>(bytes.data(), bytes.size()), homes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MaskUserNames10MB)->Unit(benchmark::kMillisecond);

void BM_MemchrScan10MB(benchmark::State& state) {
    const std::string bytes = envelope_like(kEnvelopeBytes);
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(bytes.data(), 0xFE, bytes.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemchrScan10MB)->Unit(benchmark::kMillisecond);

}  // namespace
