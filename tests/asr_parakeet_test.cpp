/*
 * Tests the Parakeet engine's install check, its load failures and its decoding of the checked-in
 * fixture model. Each test builds its own models folder under the build directory, so files from
 * earlier runs are never seen. Load errors are compared through the error chain, and a set of
 * damaged files must fail as errors rather than end the test process.
 */
#include "asr/parakeet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "support/fixtures.h"

namespace corvane::asr::parakeet {
namespace {

namespace fs = std::filesystem;

// A fresh models folder for one test.
fs::path models_dir(const std::string& name) {
    // Removing the folder first gives each test an empty folder even after an earlier run;
    // creating the subfolder lets callers add files by name alone.
    const auto dir = fs::path(CORVANE_BINARY_DIR) / "asr_parakeet_test" / name;
    fs::remove_all(dir);
    fs::create_directories(dir / kSubfolder);
    return dir;
}

// Opening an ofstream creates the file with no bytes and closes it at once; the next test shows
// such zero-byte files count as installed.
void touch(const fs::path& path) { std::ofstream{path}; }

TEST(Parakeet, IsInstalledWhenAllFourFilesExistWhateverTheirSize) {
    const auto dir = models_dir("installed");
    const char* files[] = {kEncoder, kDecoder, kJoiner, kTokens};
    for (const char* file : files) {
        // Checked before each file is added, so with three of the four files present the folder is
        // still not installed.
        EXPECT_FALSE(is_installed(dir)) << "before " << file;
        touch(dir / kSubfolder / file);
    }
    EXPECT_TRUE(is_installed(dir));
    EXPECT_FALSE(is_installed(dir / "elsewhere"));
}

TEST(Parakeet, LoadErrors) {
    const auto missing = models_dir("missing");
    auto engine = ParakeetEngine::load(missing);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().chain(), "Parakeet model is not downloaded");

    // Four empty files: sherpa-onnx throws from inside its C interface; that must not escape.
    const auto empty = models_dir("empty");
    for (const char* file : {kEncoder, kDecoder, kJoiner, kTokens}) touch(empty / kSubfolder / file);
    engine = ParakeetEngine::load(empty);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().chain(), "sherpa-onnx init failed: SherpaOnnxCreateOfflineRecognizer failed");
}

// A damaged model file fails to load and leaves the process running: sherpa-onnx ends the
// process itself on some files it cannot use, so those are refused before it sees them.
TEST(Parakeet, DamagedFilesFailToLoadWithoutEndingTheProcess) {
    auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const fs::path fixtures = test::fixture_dir() / kSubfolder;
    const std::string encoder = read(fixtures / kEncoder);
    std::string scrambled = encoder;
    // Keeps the first 16 bytes of the working encoder and overwrites the rest with 0xff bytes.
    std::fill(scrambled.begin() + 16, scrambled.end(), '\xff');
    const struct {
        const char* what;
        const char* file;
        std::string bytes;
    } cases[] = {
        {"encoder scrambled", kEncoder, scrambled},
        {"encoder cut short", kEncoder, encoder.substr(0, encoder.size() / 2)},
        {"encoder without its metadata (another graph)", kEncoder, read(fixtures / kDecoder)},
        {"tokens unreadable", kTokens, "\xff\xfe\n\x01 x y z\n"},
        {"tokens without ids", kTokens, "a\nb\nc\n"},
        {"a token twice", kTokens, "<unk> 0\nh 1\nh 2\n<blk> 3\n"},
        {"a line of three words", kTokens, "<unk> 0\nh 1 extra\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = models_dir("damaged");
        for (const char* file : {kEncoder, kDecoder, kJoiner, kTokens}) {
            // Every case starts from the four working fixture files, overwriting what the previous
            // case left, so only the file named by the case is damaged.
            fs::copy_file(fixtures / file, dir / kSubfolder / file, fs::copy_options::overwrite_existing);
        }
        std::ofstream(dir / kSubfolder / c.file, std::ios::binary | std::ios::trunc) << c.bytes;
        auto engine = ParakeetEngine::load(dir);
        ASSERT_FALSE(engine.ok());
        // Only the prefix is fixed, since each kind of damage can be reported with a different
        // detail after it.
        EXPECT_TRUE(engine.error().chain().starts_with("sherpa-onnx init failed: ")) << engine.error().chain();
    }
}

TEST(Parakeet, DecodesEnglishWhateverLanguagePromptOrTranslateSay) {
    auto engine = ParakeetEngine::load(test::fixture_dir());
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    EXPECT_EQ((*engine)->id(), "parakeet_en");
    const auto speech = test::read_f32_samples(test::fixture("speech.f32"));
    const struct {
        const char* language;
        const char* prompt;
        bool translate;
    } cases[] = {{"en", "", false}, {"fr", "Kubernetes", true}, {"auto", "", true}};
    for (const auto& c : cases) {
        auto transcript = (*engine)->transcribe(speech, c.language, c.prompt, c.translate);
        ASSERT_TRUE(transcript.ok()) << transcript.error().chain();
        EXPECT_EQ(transcript->text, "hi");
        EXPECT_EQ(transcript->language, "en");
        // The duration is the sample count divided by 16 kHz.
        EXPECT_DOUBLE_EQ(transcript->duration_secs, static_cast<double>(speech.size()) / 16000.0);
    }
}

}  // namespace
}  // namespace corvane::asr::parakeet
