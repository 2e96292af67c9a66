#pragma once

// The generated test fixtures (tests/fixtures/fixtures.cmake lists them), built into
// <build>/fixtures before any test program.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

inline std::filesystem::path fixture_dir() { return CORVANE_FIXTURE_DIR; }

// A fixture by its name inside the fixture folder, e.g. fixture("whisper-tiny.bin").
inline std::filesystem::path fixture(std::string_view name) { return fixture_dir() / name; }

// Raw little-endian float32 samples, e.g. the 16 kHz speech clip fixture("speech.f32").
inline std::vector<float> read_f32_samples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open fixture " + path.string());
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace corvane::test
