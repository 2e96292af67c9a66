#include "asr/whisper.h"

#include <gtest/gtest.h>
#include <whisper/whisper.h>

#include <cmath>
#include <fstream>
#include <string>

#include "support/fixtures.h"
#include "util/text.h"

namespace corvane::asr::whisper {
namespace {

using namespace std::string_literals;

TEST(WhisperParams, OnlyOurSettingsDepartFromTheGreedyDefaults) {
    const Request request{"de", "Kubernetes, Grafana", true, 6};
    const whisper_full_params p = make_params(request);
    const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.greedy.best_of, 1);
    EXPECT_EQ(p.n_threads, 6);
    EXPECT_TRUE(p.translate);
    EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_STREQ(p.language, "de");
    EXPECT_STREQ(p.initial_prompt, "Kubernetes, Grafana");
    // Untouched: temperature and its fall-back, thresholds, context handling, timestamps.
    EXPECT_EQ(p.temperature, defaults.temperature);
    EXPECT_EQ(p.temperature_inc, defaults.temperature_inc);
    EXPECT_EQ(p.entropy_thold, defaults.entropy_thold);
    EXPECT_EQ(p.logprob_thold, defaults.logprob_thold);
    EXPECT_EQ(p.no_speech_thold, defaults.no_speech_thold);
    EXPECT_EQ(p.no_context, defaults.no_context);
    EXPECT_EQ(p.no_timestamps, defaults.no_timestamps);

    const Request auto_request{"auto", "", false, 4};
    const whisper_full_params unprompted = make_params(auto_request);
    EXPECT_EQ(unprompted.initial_prompt, nullptr);  // unset, not an empty prompt
    EXPECT_STREQ(unprompted.language, "auto");
    EXPECT_FALSE(unprompted.translate);
}

TEST(WhisperParams, PromptIsCutAtTheFirstNul) {
    EXPECT_EQ(prompt_up_to_nul("Kafka\0, Redis"s), "Kafka");
    EXPECT_EQ(prompt_up_to_nul("\0Redis"s), "");
    EXPECT_EQ(prompt_up_to_nul("Redis"), "Redis");
}

TEST(WhisperParams, ThreadCount) {
    const struct {
        long online;
        int threads;
    } cases[] = {{-1, 4}, {0, 4}, {1, 1}, {6, 6}, {8, 8}, {9, 8}, {128, 8}};
    for (const auto& c : cases) EXPECT_EQ(thread_count(c.online), c.threads) << c.online;
    EXPECT_GE(thread_count(), 1);
    EXPECT_LE(thread_count(), 8);
}

TEST(WhisperInput, UnderOneSecondIsPaddedTo1100ms) {
    const std::vector<float> short_audio(15999, 0.25f);
    const auto padded = padded_input(short_audio);
    ASSERT_EQ(padded.size(), 17600u);
    EXPECT_TRUE(std::equal(short_audio.begin(), short_audio.end(), padded.begin()));
    EXPECT_TRUE(std::all_of(padded.begin() + 15999, padded.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(padded_input(std::vector<float>(16000, 0.25f)).size(), 16000u);
    EXPECT_EQ(padded_input(std::vector<float>(1, 0.25f)).size(), 17600u);
}

TEST(WhisperErrors, ResultCodes) {
    const struct {
        int code;
        const char* message;
    } cases[] = {
        {-1, "Failed to calculate the spectrogram for some reason."},
        {7, "Failed to run the encoder."},
        {8, "Failed to run the decoder."},
        {-2, "Generic whisper error. Varies depending on the function. Error code: -2"},
        {-6, "Generic whisper error. Varies depending on the function. Error code: -6"},
        {1, "Generic whisper error. Varies depending on the function. Error code: 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(full_error_message(c.code), c.message);
}

TEST(WhisperLoad, Errors) {
    const auto dir = std::filesystem::path(CORVANE_BINARY_DIR) / "asr_whisper_test";
    std::filesystem::create_directories(dir);
    const auto not_a_model = dir / "notes.txt";
    std::ofstream(not_a_model) << "these are not the weights you are looking for";

    const struct {
        std::filesystem::path path;
        const char* message;
    } cases[] = {
        {dir / "model-\xff.bin", "non-utf8 model path"},
        {std::filesystem::path("model\0.bin"s), "A null byte was detected in a user-provided string. Index: 5"},
        {dir / "missing.bin", "Failed to create a new whisper context."},
        {not_a_model, "Failed to create a new whisper context."},
    };
    for (const auto& c : cases) {
        auto engine = WhisperEngine::load(c.path);
        ASSERT_FALSE(engine.ok()) << c.message;
        EXPECT_EQ(engine.error().chain(), c.message);
    }
}

class WhisperEngineTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto loaded = WhisperEngine::load(test::fixture("whisper-tiny.bin"), 1);
        ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
        engine_ = std::move(*loaded);
    }
    static void TearDownTestSuite() { engine_.reset(); }

    static std::vector<float> tone(std::size_t n) {
        std::vector<float> samples(n);
        for (std::size_t i = 0; i < n; ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
        return samples;
    }

    static inline std::unique_ptr<WhisperEngine> engine_;
};

TEST_F(WhisperEngineTest, ReportsTheGivenDurationAndLanguage) {
    EXPECT_EQ(engine_->id(), "whisper");
    const struct {
        std::size_t samples;
        double duration;
    } cases[] = {{15999, 0.9999375}, {16000, 1.0}, {24000, 1.5}};
    for (const auto& c : cases) {
        auto transcript = engine_->transcribe(tone(c.samples), "de", "", false);
        ASSERT_TRUE(transcript.ok()) << transcript.error().chain();
        EXPECT_EQ(transcript->duration_secs, c.duration);
        EXPECT_EQ(transcript->language, "de");
        EXPECT_EQ(transcript->text, std::string(util::trim(transcript->text)));
    }
}

TEST_F(WhisperEngineTest, AutoReportsTheDetectedLanguage) {
    auto transcript = engine_->transcribe(tone(20000), "auto", "", false);
    ASSERT_TRUE(transcript.ok()) << transcript.error().chain();
    EXPECT_NE(transcript->language, "auto");
    EXPECT_GE(whisper_lang_id(transcript->language.c_str()), 0) << transcript->language;
}

TEST_F(WhisperEngineTest, PromptTranslateAndFailuresLeaveTheEngineUsable) {
    auto empty = engine_->transcribe({}, "en", "", false);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chain(), "empty audio");

    for (const std::string& prompt : {"Grafana, Kafka"s, "Kafka\0hidden"s, "\0"s}) {
        auto transcript = engine_->transcribe(tone(16000), "en", prompt, true);
        ASSERT_TRUE(transcript.ok()) << transcript.error().chain();
        EXPECT_EQ(transcript->language, "en");
    }
}

TEST(WhisperText, InvalidUtf8InASegmentBecomesAReplacementCharacter) {
    // This model's only segment for a second of silence is the bytes " caf\xc3".
    auto engine = WhisperEngine::load(test::fixture("whisper-tiny-invalid-utf8.bin"), 1);
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    auto transcript = (*engine)->transcribe(std::vector<float>(16000, 0.0f), "en", "", false);
    ASSERT_TRUE(transcript.ok()) << transcript.error().chain();
    EXPECT_EQ(transcript->text, "caf\uFFFD");
}

TEST(AsrText, InvalidUtf8IsReplacedAndSpaceTrimmed) {
    EXPECT_EQ(clean_text(" \xff hello\xc3 \n"), "\uFFFD hello\uFFFD");
    EXPECT_EQ(clean_text("  "), "");
}

}  // namespace
}  // namespace corvane::asr::whisper
