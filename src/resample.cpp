#include "resample.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

namespace corvane::resample {

std::vector<float> downmix(std::span<const float> samples, std::uint16_t channels) {
    std::vector<float> mono(channels < 2 ? samples.size() : samples.size() / channels);
    downmix_into(samples, channels, mono);
    return mono;
}

std::size_t downmix_into(std::span<const float> samples, std::uint16_t channels, std::span<float> out) {
    if (channels < 2) {
        std::copy(samples.begin(), samples.end(), out.begin());
        return samples.size();
    }
    const std::size_t frames = samples.size() / channels;
    const auto divisor = static_cast<float>(channels);
    const float* frame = samples.data();
    for (std::size_t i = 0; i < frames; ++i, frame += channels) {
        float sum = frame[0];
        for (std::uint16_t c = 1; c < channels; ++c) {
            sum += frame[c];
        }
        out[i] = sum / divisor;
    }
    return frames;
}

namespace {

constexpr int TAPS = 128;
constexpr int PHASES = 128;
constexpr int TABLE_POINTS = TAPS * PHASES;
constexpr std::size_t CHUNK = 1024;
// The filter starts this many input samples before the first one, so its fixed delay is the
// same for every recording and can be dropped exactly.
constexpr int START_OFFSET = -TAPS;

// Dot products run on eight-float vectors with a fixed order of additions, so every CPU gets
// the same result: with AVX each is one register, otherwise the compiler splits it in two.
using Vec8 = float __attribute__((vector_size(32)));
constexpr int VEC = 8;
static_assert(TAPS % (2 * VEC) == 0);

// The hot loop is built twice, for AVX and for baseline x86-64, and the loader picks the one
// the CPU supports. No fused multiply-add is enabled, so both give bit-identical output.
// ThreadSanitizer builds keep one version: the loader would run the instrumented chooser
// before the sanitizer's runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define CORVANE_RESAMPLE_CLONES [[gnu::target_clones("avx", "default")]]
#else
#define CORVANE_RESAMPLE_CLONES
#endif
#define CORVANE_INLINE [[gnu::always_inline]] inline
// The vector helpers below are always inlined and never cross a call boundary, so the note
// about how 32-byte vectors are passed without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// The interpolation filter: PHASES sub-filters of TAPS coefficients, one per fractional
// position, built from a windowed sinc and normalised so that the average sub-filter passes
// a constant signal unchanged.
class FilterBank {
public:
    explicit FilterBank(float cutoff) : rows_(PHASES) {
        std::vector<double> points(TABLE_POINTS);
        double sum = 0.0;
        for (int x = 0; x < TABLE_POINTS; ++x) {
            const double w = blackman_harris(x);
            points[x] = w * w * sinc(static_cast<double>(cutoff) * (x - TABLE_POINTS / 2) / PHASES);
            sum += points[x];
        }
        const double scale = sum / PHASES;
        for (int p = 0; p < TAPS; ++p) {
            for (int n = 0; n < PHASES; ++n) {
                rows_[PHASES - 1 - n].taps[p] = static_cast<float>(points[PHASES * p + n] / scale);
            }
        }
    }

    const float* phase(int j) const { return rows_[j].taps.data(); }

private:
    struct alignas(64) Row {
        std::array<float, TAPS> taps;
    };

    static double blackman_harris(int x) {
        const double a = 2.0 * std::numbers::pi * x / TABLE_POINTS;
        return 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2.0 * a) - 0.01168 * std::cos(3.0 * a);
    }

    static double sinc(double u) {
        if (u == 0.0) {
            return 1.0;
        }
        const double pu = std::numbers::pi * u;
        return std::sin(pu) / pu;
    }

    std::vector<Row> rows_;
};

CORVANE_INLINE Vec8 load(const float* p) {
    Vec8 v;
    std::memcpy(&v, p, sizeof v);  // unaligned: windows start anywhere in the input
    return v;
}

CORVANE_INLINE float horizontal_sum(Vec8 v) {
    return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

CORVANE_INLINE float dot(const float* x, const float* h) {
    Vec8 s0 = {}, s1 = {};
    for (int k = 0; k < TAPS; k += 2 * VEC) {
        s0 += load(x + k) * load(h + k);
        s1 += load(x + k + VEC) * load(h + k + VEC);
    }
    return horizontal_sum(s0 + s1);
}

// Two neighbouring sub-filters over the same samples, each sample loaded once.
CORVANE_INLINE void dot2(const float* x, const float* ha, const float* hb, float& a, float& b) {
    Vec8 a0 = {}, a1 = {}, b0 = {}, b1 = {};
    for (int k = 0; k < TAPS; k += 2 * VEC) {
        const Vec8 x0 = load(x + k);
        const Vec8 x1 = load(x + k + VEC);
        a0 += x0 * load(ha + k);
        a1 += x1 * load(ha + k + VEC);
        b0 += x0 * load(hb + k);
        b1 += x1 * load(hb + k + VEC);
    }
    a = horizontal_sum(a0 + a1);
    b = horizontal_sum(b0 + b1);
}

// The input as the chunked stream sees it: zeros before the first sample and after the last
// one. Windows inside the input are read in place; the few at the edges are copied.
class PaddedInput {
public:
    static constexpr int WINDOW = TAPS + 1;  // the neighbour of the last phase reaches one further

    explicit PaddedInput(std::span<const float> samples) : samples_(samples) {}

    CORVANE_INLINE const float* window(std::int64_t start) {
        const auto n = static_cast<std::int64_t>(samples_.size());
        if (start >= 0 && start + WINDOW <= n) {
            return samples_.data() + start;
        }
        for (int i = 0; i < WINDOW; ++i) {
            const std::int64_t at = start + i;
            edge_[i] = (at >= 0 && at < n) ? samples_[static_cast<std::size_t>(at)] : 0.0f;
        }
        return edge_.data();
    }

private:
    std::span<const float> samples_;
    std::array<float, WINDOW> edge_{};
};

// One output sample at input position `pos`: the integer part places the window, the
// fraction picks two neighbouring sub-filters, and the two results are blended linearly.
CORVANE_INLINE float interpolate(const FilterBank& bank, PaddedInput& input, double pos) {
    const double scaled = pos * PHASES;
    const double whole = std::floor(scaled);
    const auto k = static_cast<std::int64_t>(whole);
    const auto blend = static_cast<float>(scaled - whole);
    const std::int64_t start = k >> 7;  // floor(k / PHASES)
    const int j = static_cast<int>(k & (PHASES - 1));
    static_assert(PHASES == 128);

    const float* x = input.window(start);
    float a = 0.0f;
    float b = 0.0f;
    if (j + 1 < PHASES) {
        dot2(x, bank.phase(j), bank.phase(j + 1), a, b);
    } else {
        a = dot(x, bank.phase(j));
        b = dot(x + 1, bank.phase(0));
    }
    return (1.0f - blend) * a + blend * b;
}

// Outputs first..last-1 of the stream, as far as their windows lie within the `fed` samples.
CORVANE_RESAMPLE_CLONES
void run_filter(const FilterBank& bank, std::span<const float> samples, double step, std::int64_t first,
                std::int64_t last, std::int64_t fed, std::vector<float>& out) {
    PaddedInput input(samples);
    // Upsampling advances the first position by one input sample, not one output step, so the
    // output lines up with the input as it does when downsampling (an impulse at input k at
    // 8 kHz peaks at output 2k).
    const bool upsampling = step < 1.0;
    for (std::int64_t m = first; m < last; ++m) {
        const double pos = upsampling ? START_OFFSET + static_cast<double>(m) * step + 1.0
                                      : START_OFFSET + static_cast<double>(m + 1) * step;
        if (static_cast<std::int64_t>(std::floor(pos)) + PaddedInput::WINDOW > fed) {
            break;
        }
        out.push_back(interpolate(bank, input, pos));
    }
}

}  // namespace

util::Result<std::vector<float>> to_16k_mono(std::span<const float> samples, std::uint32_t rate) {
    if (samples.empty() || rate == OUTPUT_RATE) {
        return std::vector<float>(samples.begin(), samples.end());
    }
    if (rate == 0) {
        return util::Error("cannot resample audio with a sample rate of 0 Hz");
    }

    const double ratio = static_cast<double>(OUTPUT_RATE) / rate;
    const float cutoff = ratio >= 1.0 ? 0.95f : 0.95f * static_cast<float>(ratio);
    const FilterBank bank(cutoff);

    // The input is fed in whole chunks: the last one padded with zeros, then one chunk of
    // zeros to flush the filter. An output exists once its whole window has been fed.
    const std::size_t n = samples.size();
    const auto fed = static_cast<std::int64_t>((n + CHUNK - 1) / CHUNK * CHUNK + CHUNK);

    const auto delay = static_cast<std::int64_t>(std::trunc(TAPS * ratio / 2.0));
    const auto wanted = static_cast<std::int64_t>(
        std::round(static_cast<double>(n) * static_cast<double>(OUTPUT_RATE) / static_cast<double>(rate)));

    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(wanted));
    run_filter(bank, samples, 1.0 / ratio, delay, delay + wanted, fed, out);
    return out;
}

}  // namespace corvane::resample
