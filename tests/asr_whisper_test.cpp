/*
 * Tests the Whisper engine: the decoding parameters built from a request, the prompt and
 * thread-count helpers, padding of short input, messages for whisper.cpp's result codes, refusal
 * of unreadable and damaged model files, and transcription with small fixture models. The engine
 * tests share one engine loaded once per suite, and one test checks that failed calls leave it
 * usable. Damaged models are built in memory by overwriting single 32-bit words of the fixture and
 * written over one file per case.
 */
#include "asr/whisper.h"

#include <gtest/gtest.h>
#include <whisper/whisper.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "support/fixtures.h"
#include "util/text.h"

namespace corvane::asr::whisper {
namespace {

using namespace std::string_literals;

TEST(WhisperParams, OnlyOurSettingsDepartFromTheGreedyDefaults) {
    const Request request{"de", "Kubernetes, Grafana", true, 6};
    const whisper_full_params p = make_params(request);
    // Comparing with the library's own greedy defaults keeps the checks below free of fixed
    // numbers from whisper.cpp.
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
    // An empty prompt becomes a null pointer, so whisper.cpp gets no initial prompt at all.
    EXPECT_EQ(unprompted.initial_prompt, nullptr);  // unset, not an empty prompt
    EXPECT_STREQ(unprompted.language, "auto");
    EXPECT_FALSE(unprompted.translate);
}

TEST(WhisperParams, PromptIsCutAtTheFirstNul) {
    // The s suffix keeps the embedded NUL in the std::string; a plain literal would already end at
    // the NUL.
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
    // Without an argument the machine's own count is read, so only the range 1..8 can be checked.
    EXPECT_GE(thread_count(), 1);
    EXPECT_LE(thread_count(), 8);
}

TEST(WhisperInput, UnderOneSecondIsPaddedTo1100ms) {
    const std::vector<float> short_audio(15999, 0.25f);
    const auto padded = padded_input(short_audio);
    // 17600 samples is 1100 ms at 16 kHz: the 15999 samples stay in front and 1601 zeros follow.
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
    // Codes -1, 7 and 8 have their own messages; every other code, negative or positive, gets the
    // generic message with the code appended.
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
        {dir / "missing.bin",
         "Failed to create a new whisper context.: cannot read missing.bin: No such file or directory"},
        {not_a_model,
         "Failed to create a new whisper context.: notes.txt is not a whisper.cpp model file (its magic number is "
         "wrong)"},
    };
    // Each path fails at a different step: a name that is not UTF-8, a NUL inside the path
    // (reported at index 5), a file that cannot be read, and a readable file whose first word is
    // not the model magic.
    for (const auto& c : cases) {
        auto engine = WhisperEngine::load(c.path);
        ASSERT_FALSE(engine.ok()) << c.message;
        // The messages name only the file, not its folder, so the expected text does not depend on
        // where the build lives.
        EXPECT_EQ(engine.error().chain(), c.message);
    }
}

// A damaged model file must fail to load, never end the process: whisper.cpp's ggml aborts on a
// weight type it does not know (and reads out of bounds on a bad tensor type), so what it would
// trip over is refused before the file reaches it.
TEST(WhisperLoad, DamagedFilesAreRefusedBeforeWhisperCppSeesThem) {
    std::string model;
    {
        std::ifstream in(test::fixture("whisper-tiny.bin"), std::ios::binary);
        model.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(model.size(), 1000u);
    // Backs up from the first tensor's name over its three words and two extents, 5 × 4 = 20
    // bytes, to where that tensor's record starts; the cases show the first word is its dimension
    // count and the third its type.
    const std::size_t first_tensor = model.find("encoder.positional_embedding") - 4 * 5;  // 3 words, 2 extents
    auto with_word = [&](std::size_t offset, std::int32_t value) {
        std::string bytes = model;
        // Overwrites four bytes at offset in the machine's byte order, on a fresh copy, so every
        // case starts from the intact model.
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return bytes;
    };
    std::string scrambled = model;
    // Keeps the four-byte magic and fills the rest with 0xff, so the first header word read after
    // it is -1.
    std::fill(scrambled.begin() + 4, scrambled.end(), '\xff');

    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"magic", with_word(0, 0x12345678), "is not a whisper.cpp model file (its magic number is wrong)"},
        {"the weight type ggml asserts on", with_word(44, 4), "its weight type 4 is unknown"},
        {"a weight type out of range", with_word(44, 57), "its weight type 57 is unknown"},
        {"a negative weight type", with_word(44, -1), "its weight type -1 is unknown"},
        {"negative width", with_word(12, -64), "its header gives n_audio_state = -64, outside 16..8192"},
        {"heads that do not divide the width", with_word(16, 3),
         "its header gives n_audio_state = 64, which n_audio_head = 3 does not divide"},
        {"encoder and decoder widths differ", with_word(28, 128),
         "its header gives n_audio_state = 64 but n_text_state = 128"},
        {"a huge vocabulary", with_word(4, 0x7fffffff), "n_vocab = 2147483647, outside"},
        {"an unknown tensor type", with_word(first_tensor + 8, 99), "tensor 0 has the unknown type 99"},
        {"a removed tensor type", with_word(first_tensor + 8, 4), "tensor 0 has the unknown type 4"},
        {"too many dimensions", with_word(first_tensor, 7), "tensor 0 has 7 dimensions"},
        {"cut short", model.substr(0, model.size() / 2), "it ends inside its tensors"},
        {"all bytes after the magic damaged", scrambled, "n_vocab = -1, outside"},
    };
    const auto dir = std::filesystem::path(CORVANE_BINARY_DIR) / "asr_whisper_test";
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "ggml-damaged.bin";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        auto engine = WhisperEngine::load(path, 1);
        ASSERT_FALSE(engine.ok());
        EXPECT_EQ(engine.error().outer(), "Failed to create a new whisper context.");
        EXPECT_TRUE(engine.error().chain().starts_with("Failed to create a new whisper context.: ggml-damaged.bin "))
            << engine.error().chain();
        // Every failure has the same outer message and names the file first; the reason is matched
        // as a substring because some messages, like the vocabulary range, continue past the part
        // checked.
        EXPECT_NE(engine.error().chain().find(c.reason), std::string::npos) << engine.error().chain();
    }
}

class WhisperEngineTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto loaded = WhisperEngine::load(test::fixture("whisper-tiny.bin"), 1);
        ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
        // One engine serves every test of the suite, so a test that leaves it unusable affects the
        // tests after it.
        engine_ = std::move(*loaded);
    }
    static void TearDownTestSuite() { engine_.reset(); }

    static std::vector<float> tone(std::size_t n) {
        std::vector<float> samples(n);
        // A sine of amplitude 0.1 advancing 0.05 radians per sample, about 127 Hz at 16 kHz.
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
        // The duration follows the samples given, 15999 / 16000 = 0.9999375, although input under
        // one second is padded to 1100 ms.
        EXPECT_EQ(transcript->duration_secs, c.duration);
        EXPECT_EQ(transcript->language, "de");
        // The text must already be trimmed: trimming it again changes nothing.
        EXPECT_EQ(transcript->text, std::string(util::trim(transcript->text)));
    }
}

TEST_F(WhisperEngineTest, AutoReportsTheDetectedLanguage) {
    auto transcript = engine_->transcribe(tone(20000), "auto", "", false);
    ASSERT_TRUE(transcript.ok()) << transcript.error().chain();
    EXPECT_NE(transcript->language, "auto");
    // whisper_lang_id gives a negative id for a code it does not know, so this checks the reported
    // language is one Whisper has.
    EXPECT_GE(whisper_lang_id(transcript->language.c_str()), 0) << transcript->language;
}

TEST_F(WhisperEngineTest, PromptTranslateAndFailuresLeaveTheEngineUsable) {
    // Empty audio is refused with its own error; the transcriptions after it check the engine
    // still works.
    auto empty = engine_->transcribe({}, "en", "", false);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chain(), "empty audio");

    // A prompt with a NUL inside is cut at it, and one made of a NUL alone becomes empty; all
    // three must still decode.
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
    // The lone trailing 0xc3 byte, the start of a two-byte UTF-8 sequence with nothing after it,
    // becomes U+FFFD, and the leading space is trimmed.
    EXPECT_EQ(transcript->text, "caf\uFFFD");
}

TEST(AsrText, InvalidUtf8IsReplacedAndSpaceTrimmed) {
    // Each invalid byte becomes its own U+FFFD before the surrounding spaces and newline are
    // trimmed; a string of only spaces becomes empty.
    EXPECT_EQ(clean_text(" \xff hello\xc3 \n"), "\uFFFD hello\uFFFD");
    EXPECT_EQ(clean_text("  "), "");
}

}  // namespace
}  // namespace corvane::asr::whisper
