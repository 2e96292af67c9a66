/*
 * Tests voice activity detection. speech_range() turns per-chunk speech probabilities into a
 * sample range with three chunks of margin on each side. Vad runs a model chunk by chunk to
 * produce probabilities and trims audio to its speech, and it accepts only 8 kHz or 16 kHz.
 * EndOfSpeech judges streamed audio chunk by chunk and reports the end once kEndOfSpeechChunks
 * silent chunks follow speech. A fake model, whose probability is the largest sample of a chunk,
 * lets scripted() set each chunk's probability exactly; the built-in Silero model is checked on a
 * recorded clip.
 */
#include "vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/fixtures.h"

namespace corvane::vad {
namespace {

std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A detector on the fake model, whose probability for a chunk is its largest sample.
Vad fake_vad() {
    // The fixture is read once and shared by every call.
    static const auto model = read_bytes(test::fixture("fake_vad.onnx"));
    auto vad = Vad::from_model(model);
    EXPECT_TRUE(vad.ok()) << vad.error().chain();
    return std::move(*vad);
}

// Audio whose chunk i has the largest sample probabilities[i] (the rest a little below it).
std::vector<float> scripted(const std::vector<float>& probabilities, std::size_t tail = 0) {
    std::vector<float> samples;
    for (const float p : probabilities) {
        // One sample at the chunk's middle is p and the others are half of it, so for p >= 0 the
        // largest sample, and thus the fake probability, is p.
        for (std::size_t i = 0; i < kChunkSize; ++i) samples.push_back(i == kChunkSize / 2 ? p : p * 0.5f);
    }
    // The tail zeros make a shorter final chunk.
    samples.insert(samples.end(), tail, 0.0f);
    return samples;
}

std::vector<float> repeat(float p, std::size_t n) { return std::vector<float>(n, p); }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(SpeechRange, Table) {
    const struct {
        const char* name;
        std::vector<float> probabilities;
        std::size_t samples;
        std::optional<SampleRange> range;
    } cases[] = {
        {"empty", {}, 0, std::nullopt},
        {"no speech", {0.1f, 0.2f, 0.3f}, 3 * 512, std::nullopt},
        {"0.5 is not speech", {0.5f, 0.5f}, 2 * 512, std::nullopt},
        {"one short padded chunk", {0.9f}, 100, SampleRange{0, 100}},
        {"speech from chunk 1 starts at 0", concat({{0.1f, 0.9f}, repeat(0.1f, 18)}), 20 * 512,
         SampleRange{0, 5 * 512}},
        {"three chunks of margin", concat({repeat(0.1f, 5), {0.51f, 0.2f, 0.7f}, repeat(0.1f, 12)}), 20 * 512,
         SampleRange{2 * 512, 11 * 512}},
        {"speech up to the final short chunk", concat({repeat(0.1f, 9), {0.9f}}), 9 * 512 + 100,
         SampleRange{6 * 512, 9 * 512 + 100}},
        {"silence between is kept", concat({{0.9f}, repeat(0.0f, 30), {0.9f}}), 32 * 512, SampleRange{0, 32 * 512}},
    };
    for (const auto& c : cases) EXPECT_EQ(speech_range(c.probabilities, c.samples), c.range) << c.name;
}

TEST(Vad, ProbabilitiesComeOnePerChunkWithTheLastOnePadded) {
    Vad vad = fake_vad();
    auto probs = vad.probabilities(scripted({0.25f, 0.75f, 0.5f}));
    ASSERT_TRUE(probs.ok()) << probs.error().chain();
    EXPECT_EQ(*probs, (std::vector<float>{0.25f, 0.75f, 0.5f}));

    // 100 samples below zero: the zeros that pad the chunk are its largest samples.
    probs = vad.probabilities(concat({scripted({0.3f}), repeat(-0.4f, 100)}));
    ASSERT_TRUE(probs.ok());
    // The 100 negative samples are padded with zeros up to a full chunk, so the last chunk's
    // largest sample is 0.0.
    EXPECT_EQ(*probs, (std::vector<float>{0.3f, 0.0f}));

    probs = vad.probabilities({});
    ASSERT_TRUE(probs.ok());
    EXPECT_TRUE(probs->empty());
}

TEST(Vad, TrimCopiesTheSpeechWithItsMargins) {
    Vad vad = fake_vad();
    const auto audio = scripted(concat({repeat(0.1f, 10), {0.9f, 0.9f}, repeat(0.1f, 10)}));
    auto trimmed = vad.trim(audio);
    ASSERT_TRUE(trimmed.ok());
    ASSERT_TRUE(trimmed->has_value());
    // Speech in chunks 10 and 11 keeps chunks 7 up to 15, the margins included.
    EXPECT_EQ(**trimmed, std::vector<float>(audio.begin() + 7 * 512, audio.begin() + 15 * 512));

    const std::vector<float> short_speech = repeat(0.9f, 100);
    trimmed = vad.trim(short_speech);
    ASSERT_TRUE(trimmed.ok());
    ASSERT_TRUE(trimmed->has_value());
    EXPECT_EQ(**trimmed, short_speech);

    // Both empty audio and audio at exactly 0.5 give no range.
    for (const auto& no_speech : {std::vector<float>{}, scripted(repeat(0.5f, 4))}) {
        trimmed = vad.trim(no_speech);
        ASSERT_TRUE(trimmed.ok());
        EXPECT_FALSE(trimmed->has_value());
    }
}

TEST(Vad, OnlyTheTwoSileroRatesAreAccepted) {
    static const auto model = read_bytes(test::fixture("fake_vad.onnx"));
    // {rate} sets only the sample rate field of the options.
    for (const std::uint32_t rate : {8000u, 16000u}) EXPECT_TRUE(Vad::from_model(model, {rate}).ok());
    for (const std::uint32_t rate : {0u, 22050u, 44100u, 48000u}) {
        EXPECT_FALSE(Vad::from_model(model, {rate}).ok()) << rate;
    }
    const std::vector<unsigned char> garbage(64, 0x5a);
    // Bytes that are not a model fail to load.
    EXPECT_FALSE(Vad::from_model(garbage).ok());
}

struct EndOfSpeechCase {
    const char* name;
    std::vector<std::vector<float>> pushes;  // chunk probabilities per push
    std::vector<bool> ended;                 // what each push returns
};

TEST(EndOfSpeech, Table) {
    const EndOfSpeechCase cases[] = {
        {"never speech", {repeat(0.1f, 200), repeat(0.5f, 200)}, {false, false}},
        {"22 silent chunks after speech", {{0.9f}, repeat(0.1f, 21), {0.2f}}, {false, false, true}},
        {"one speech chunk restarts the count",
         {concat({{0.9f}, repeat(0.1f, 21), {0.9f}, repeat(0.1f, 21)}), {0.1f}},
         {false, true}},
        {"0.5 counts as silent", {{0.9f}, repeat(0.5f, 22)}, {false, true}},
        {"silence before speech never counts", {repeat(0.0f, 40), {0.6f}, repeat(0.0f, 21)}, {false, false, false}},
    };
    for (const auto& c : cases) {
        EndOfSpeech eos(fake_vad());
        for (std::size_t i = 0; i < c.pushes.size(); ++i) {
            // Each push is scripted audio, so the fake model sees exactly the listed
            // probabilities.
            auto ended = eos.push(scripted(c.pushes[i]));
            ASSERT_TRUE(ended.ok());
            EXPECT_EQ(*ended, c.ended[i]) << c.name << ", push " << i;
        }
    }
}

TEST(EndOfSpeech, JudgesOnlyCompleteChunksAndKeepsTheRest) {
    EndOfSpeech eos(fake_vad());
    const auto speech = scripted({0.9f});
    // 511 samples are one short of a chunk; they are buffered and not judged, even though the
    // speech peak is among them.
    auto ended = eos.push(std::span(speech).first(511));
    ASSERT_TRUE(ended.ok());
    EXPECT_FALSE(*ended);
    EXPECT_FALSE(eos.heard());
    EXPECT_EQ(eos.buffered(), 511u);
    // The last sample completes the chunk, which is judged as speech and leaves nothing buffered.
    ended = eos.push(std::span(speech).last(1));
    ASSERT_TRUE(ended.ok());
    EXPECT_TRUE(eos.heard());
    EXPECT_EQ(eos.buffered(), 0u);

    // One push of 30 speech chunks, 22 silent ones and 700 samples more ends at the 22nd silent
    // chunk and keeps what follows it.
    EndOfSpeech long_push(fake_vad());
    // Judging stops at the 22nd silent chunk. The remaining silent chunk (512 samples) and the 188
    // tail zeros, 700 samples in all, stay buffered.
    ended = long_push.push(scripted(concat({repeat(0.9f, 30), repeat(0.1f, 22), repeat(0.1f, 1)}), 188));
    ASSERT_TRUE(ended.ok());
    EXPECT_TRUE(*ended);
    EXPECT_EQ(long_push.buffered(), 700u);
    EXPECT_EQ(long_push.silent(), kEndOfSpeechChunks);
}

// ---- the built-in Silero model ----

class SileroTest : public testing::Test {
protected:
    // The clip is loaded once for the whole suite.
    static void SetUpTestSuite() { clip_ = test::read_f32_samples(test::fixture("speech.f32")); }

    static Vad silero() {
        auto vad = Vad::create();
        EXPECT_TRUE(vad.ok()) << vad.error().chain();
        return std::move(*vad);
    }

    // The first and one past the last sample that carries sound, by amplitude.
    static std::pair<std::size_t, std::size_t> loud_range() {
        const auto loud = [](float x) { return std::fabs(x) > 0.02f; };
        const auto first = std::find_if(clip_.begin(), clip_.end(), loud);
        const auto last = std::find_if(clip_.rbegin(), clip_.rend(), loud);
        // rend() - last is the index one past the last loud sample.
        return {static_cast<std::size_t>(first - clip_.begin()), static_cast<std::size_t>(clip_.rend() - last)};
    }

    static inline std::vector<float> clip_;
};

TEST_F(SileroTest, TrimKeepsTheSpeechAndDropsMostSilence) {
    Vad vad = silero();
    auto probs = vad.probabilities(clip_);
    ASSERT_TRUE(probs.ok()) << probs.error().chain();
    const auto range = speech_range(*probs, clip_.size());
    ASSERT_TRUE(range.has_value());
    const auto [loud_start, loud_end] = loud_range();
    EXPECT_LE(range->start, loud_start);
    EXPECT_GE(range->end + 2 * kChunkSize, loud_end);           // a fading last sound may count as silence
    // Half a second at 16 kHz is 8000 samples.
    EXPECT_LT(range->end - range->start, clip_.size() - 8000);  // at least half a second is gone

    // A second detector is used because state runs across calls, so reusing vad would change the
    // probabilities.
    Vad other = silero();
    auto trimmed = other.trim(clip_);
    ASSERT_TRUE(trimmed.ok());
    ASSERT_TRUE(trimmed->has_value());
    EXPECT_EQ((*trimmed)->size(), range->end - range->start);
}

TEST_F(SileroTest, EightKilohertzAudioIsJudgedInItsOwnChunks) {
    auto vad = Vad::create({8000});
    ASSERT_TRUE(vad.ok()) << vad.error().chain();
    EXPECT_EQ(vad->chunk_size(), 256u);
    std::vector<float> halved;  // the clip at 8 kHz: every other sample of the 16 kHz one
    for (std::size_t i = 0; i < clip_.size(); i += 2) halved.push_back(clip_[i]);
    auto probabilities = vad->probabilities(halved);
    ASSERT_TRUE(probabilities.ok()) << probabilities.error().chain();
    // The number of 256-sample chunks, rounded up because the final partial chunk is padded.
    EXPECT_EQ(probabilities->size(), (halved.size() + 255) / 256);
    EXPECT_GT(*std::max_element(probabilities->begin(), probabilities->end()), kSpeechThreshold);
}

TEST_F(SileroTest, SilenceIsNotSpeech) {
    Vad vad = silero();
    auto probs = vad.probabilities(std::vector<float>(16000 * 2, 0.0f));
    ASSERT_TRUE(probs.ok());
    EXPECT_TRUE(std::all_of(probs->begin(), probs->end(), [](float p) { return p < kSpeechThreshold; }));
    auto trimmed = vad.trim(std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(trimmed.ok());
    EXPECT_FALSE(trimmed->has_value());
}

TEST_F(SileroTest, StateRunsOnAcrossCallsAndStaysPerDetector) {
    // Half the clip rounded down to whole chunks, so the split falls on a chunk boundary and no
    // partial chunk is padded in the middle.
    const std::size_t aligned = clip_.size() / kChunkSize / 2 * kChunkSize;
    const std::span<const float> head(clip_.data(), aligned);
    const std::span<const float> rest(clip_.data() + aligned, clip_.size() - aligned);

    Vad whole = silero();
    auto all = whole.probabilities(clip_);
    Vad split = silero();
    auto first = split.probabilities(head);
    auto second = split.probabilities(rest);
    ASSERT_TRUE(all.ok() && first.ok() && second.ok());
    auto joined = *first;
    joined.insert(joined.end(), second->begin(), second->end());
    EXPECT_EQ(joined, *all);

    // A fresh detector judges the second half differently: the state of the first half is missing.
    Vad fresh = silero();
    auto alone = fresh.probabilities(rest);
    ASSERT_TRUE(alone.ok());
    // Equal probabilities here would mean the state from the first half had no effect.
    EXPECT_NE(*alone, *second);
}

TEST_F(SileroTest, EndOfSpeechFiresWithinTheTrailingSecond) {
    EndOfSpeech eos(silero());
    const auto [loud_start, loud_end] = loud_range();
    std::size_t fed = 0;
    bool ended = false;
    while (!ended && fed < clip_.size()) {
        // 1600 samples are 100 ms at 16 kHz.
        const std::size_t n = std::min<std::size_t>(1600, clip_.size() - fed);  // 100 ms at a time
        auto r = eos.push(std::span(clip_).subspan(fed, n));
        ASSERT_TRUE(r.ok());
        ended = *r;
        fed += n;
    }
    EXPECT_TRUE(ended);  // before the clip's trailing second of silence ran out
    // Samples still buffered have not been judged, so this is how far the detector got.
    const std::size_t judged = fed - eos.buffered();
    // The end needs kEndOfSpeechChunks silent chunks, which cannot begin before the last loud
    // sample.
    EXPECT_GE(judged, loud_end + kEndOfSpeechChunks * kChunkSize);
}

TEST(SharedVad, IsCreatedOnceAndLocks) {
    auto first = shared();
    ASSERT_TRUE(first.ok()) << first.error().chain();
    auto second = shared();
    ASSERT_TRUE(second.ok());
    // Both calls return the same shared detector.
    EXPECT_EQ(*first, *second);
    auto guard = (*first)->lock();
    ASSERT_TRUE(guard.ok());
    // The detector is used only through the lock guard.
    auto trimmed = (*guard)->trim(std::vector<float>(512, 0.0f));
    ASSERT_TRUE(trimmed.ok());
    EXPECT_FALSE(trimmed->has_value());
}

}  // namespace
}  // namespace corvane::vad
