#include "resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace resample = corvane::resample;

namespace {

std::vector<float> sine(std::size_t n, double freq, double rate, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / rate));
    }
    return out;
}

std::vector<float> resampled(const std::vector<float>& in, std::uint32_t rate) {
    auto out = resample::to_16k_mono(in, rate);
    EXPECT_TRUE(out.ok()) << out.error().chain();
    return out.ok() ? *out : std::vector<float>{};
}

double rms(std::span<const float> samples) {
    double sum = 0.0;
    for (float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

float peak(std::span<const float> samples) {
    float top = 0.0f;
    for (float s : samples) {
        top = std::max(top, std::abs(s));
    }
    return top;
}

}  // namespace

struct DownmixCase {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
};

class Downmix : public ::testing::TestWithParam<DownmixCase> {};

TEST_P(Downmix, AveragesCompleteFrames) {
    const auto& c = GetParam();
    EXPECT_EQ(resample::downmix(c.in, c.channels), c.out);
}

INSTANTIATE_TEST_SUITE_P(Table, Downmix,
                         ::testing::Values(DownmixCase{{1, 3, 5}, 2, {2}},  // trailing half frame dropped
                                           DownmixCase{{0.25f, -1, 7}, 1, {0.25f, -1, 7}},  // mono is copied
                                           DownmixCase{{0.25f, -1, 7}, 0, {0.25f, -1, 7}},  // so is "no channels"
                                           DownmixCase{{1, 2, 3, 4, 5, 6}, 3, {2, 5}},
                                           DownmixCase{{1, -1, 0.5f, 0.5f}, 2, {0, 0.5f}},
                                           DownmixCase{{1, 2, 3}, 4, {}},  // less than one frame
                                           DownmixCase{{}, 2, {}}));

struct LengthCase {
    std::size_t samples;
    std::uint32_t rate;
    std::size_t expected;
};

class ResampleLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ResampleLength, IsInputDurationAt16k) {
    const auto& c = GetParam();
    std::vector<float> in(c.samples, 0.1f);
    EXPECT_EQ(resampled(in, c.rate).size(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ResampleLength,
                         ::testing::Values(LengthCase{48000, 48000, 16000}, LengthCase{44100, 44100, 16000},
                                           LengthCase{1000, 48000, 333},  // 333.33, less than one chunk
                                           LengthCase{1024, 48000, 341},  // exactly one chunk
                                           LengthCase{1025, 48000, 342},  // 341.67 rounds up
                                           LengthCase{1, 48000, 0},       // 0.33 rounds down
                                           LengthCase{2, 48000, 1},       // 0.67 rounds up
                                           LengthCase{3, 96000, 1},       // 0.5 rounds away from zero
                                           LengthCase{22050, 22050, 16000},
                                           LengthCase{8000, 8000, 16000},  // upsampling
                                           LengthCase{480000, 48000, 160000}));

TEST(Resample, EmptyInputGivesEmptyOutput) {
    for (std::uint32_t rate : {0u, 16000u, 44100u, 48000u}) {
        auto out = resample::to_16k_mono({}, rate);
        ASSERT_TRUE(out.ok());
        EXPECT_TRUE(out->empty());
    }
}

TEST(Resample, ZeroRateIsAnError) {
    std::vector<float> in(100, 0.5f);
    auto out = resample::to_16k_mono(in, 0);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().outer(), "cannot resample audio with a sample rate of 0 Hz");
}

TEST(Resample, SixteenKilohertzIsCopiedBitForBit) {
    std::vector<float> in = {0.0f,
                             -0.0f,
                             1e-40f,
                             -1.0f,
                             3.5f,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()};
    auto out = resample::to_16k_mono(in, 16000);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), in.size());
    EXPECT_EQ(std::memcmp(out->data(), in.data(), in.size() * sizeof(float)), 0);
}

class ResampleRate : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ResampleRate, ConstantLevelPassesUnchanged) {
    const std::uint32_t rate = GetParam();
    std::vector<float> in(rate, 0.5f);  // one second
    auto out = resampled(in, rate);
    ASSERT_EQ(out.size(), 16000u);
    // Away from the zero-padded ends every sub-filter, and every blend of two, passes DC at
    // unity gain: the one table-wide scale leaves no ripple between phases beyond rounding.
    for (std::size_t i = 100; i < out.size() - 100; ++i) {
        ASSERT_NEAR(out[i], 0.5f, 1e-6f) << "at " << i;
    }
}

TEST_P(ResampleRate, KeepsPassbandAndRejectsWhatCannotBeRepresented) {
    const std::uint32_t rate = GetParam();
    const auto in_band = resampled(sine(rate, 1000.0, rate), rate);
    // 14000 samples are 875 whole periods at 16 kHz: the RMS of a 0.5 sine is 0.5/sqrt(2).
    const auto middle = std::span(in_band).subspan(1000, 14000);
    EXPECT_NEAR(rms(middle), 0.5 / std::sqrt(2.0), 1e-4);

    if (rate > 16000) {
        // 10 kHz cannot exist at 16 kHz; it must not fold back as a 6 kHz alias.
        const auto above = resampled(sine(rate, 10000.0, rate), rate);
        EXPECT_LT(peak(std::span(above).subspan(1000, 14000)), 1e-3f);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleRate, ::testing::Values(48000u, 44100u, 32000u, 22050u, 8000u));

TEST(Resample, ImpulseKeepsItsPosition) {
    std::vector<float> in(48000, 0.0f);
    in[3000] = 1.0f;
    auto out = resampled(in, 48000);
    const auto top = std::max_element(out.begin(), out.end()) - out.begin();
    EXPECT_EQ(top, 1000);

    std::vector<float> cd(44100, 0.0f);
    cd[4410] = 1.0f;
    auto out_cd = resampled(cd, 44100);
    EXPECT_EQ(std::max_element(out_cd.begin(), out_cd.end()) - out_cd.begin(), 1600);

    // Upsampling: each input sample becomes two outputs, the first of them on the input's place.
    std::vector<float> phone(8000, 0.0f);
    phone[1000] = 1.0f;
    auto out_phone = resampled(phone, 8000);
    EXPECT_EQ(std::max_element(out_phone.begin(), out_phone.end()) - out_phone.begin(), 2000);
}

TEST(Resample, OutputFollowsTheInputWaveform) {
    // Each output sample k at 48 kHz is the band-limited input at 3k + 1 + 1/128: the filter's
    // centre sits that far after the position after the fixed delay is dropped.
    const double freq = 997.0;
    const auto out = resampled(sine(48000, freq, 48000), 48000);
    for (std::size_t k = 200; k < 15800; ++k) {
        const double t = 3.0 * k + 1.0 + 1.0 / 128.0;
        const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * freq * t / 48000.0);
        ASSERT_NEAR(out[k], expected, 1e-3) << "at " << k;
    }
}

TEST(Resample, ChunkBoundariesLeaveNoTrace) {
    // A continuous tone crossing many 1024-sample chunk edges comes out as one smooth tone:
    // consecutive samples of a 440 Hz sine at 16 kHz differ by at most 2*pi*440/16000 * 0.5.
    const auto out = resampled(sine(44100 * 2, 440.0, 44100), 44100);
    const float max_step = static_cast<float>(2.0 * std::numbers::pi * 440.0 / 16000.0 * 0.5) * 1.01f;
    for (std::size_t i = 200; i + 200 < out.size(); ++i) {
        ASSERT_LE(std::abs(out[i + 1] - out[i]), max_step) << "at " << i;
    }
}
