// Facts about the process as a whole, which the tests of each engine cannot show on their own:
// whisper.cpp's and llama.cpp's copies of ggml work side by side, the native libraries' logs stay
// off standard error, one onnxruntime is loaded (from the build tree), and the built-in Silero
// model is the file the build checked.
#include "asr/parakeet.h"
#include "asr/whisper.h"
#include "fakes/log_capture.h"
#include "fakes/scratch_dir.h"
#include "llm/local.h"
#include "ml_logging.h"
#include "ort_api.h"
#include "resample.h"
#include "support/fixtures.h"
#include "vad.h"
#include "vad_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <llama/ggml.h>
#include <openssl/sha.h>
#include <whisper/ggml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace corvane {
namespace {

using asr::whisper::WhisperEngine;
using llm::local::LocalLlm;
using test::fixture;
using test::read_f32_samples;

constexpr std::size_t kOneSecond = resample::OUTPUT_RATE;

// One thread each, so that tests running side by side do not crowd the processors.
std::unique_ptr<WhisperEngine> load_whisper(const char* name) {
    auto engine = WhisperEngine::load(fixture(name), 1);
    EXPECT_TRUE(engine.ok()) << engine.error().chain();
    return engine.ok() ? std::move(*engine) : nullptr;
}

std::unique_ptr<LocalLlm> load_llm(const char* name) {
    auto llm = LocalLlm::load(fixture(name), 512, 1);
    EXPECT_TRUE(llm.ok()) << llm.error().chain();
    return llm.ok() ? std::move(*llm) : nullptr;
}

// Both libraries carry a ggml of their own (whisper's `wsp_ggml_*`, llama's `lm_ggml_*`); with
// hidden visibility they coexist in one process, each model running between the other's calls.
TEST(MlLibraries, WhisperAndLlamaRunInOneProcess) {
    auto asr = load_whisper("whisper-tiny.bin");
    auto llm = load_llm("llama-tiny-ok.gguf");
    ASSERT_TRUE(asr && llm);
    const std::vector<float> speech = read_f32_samples(fixture("speech.f32"));

    auto heard = asr->transcribe(speech, "en", "", false);
    ASSERT_TRUE(heard.ok()) << heard.error().chain();
    EXPECT_EQ(heard->text, "hello");

    auto answer = llm->complete("s", "u", 2, std::stop_token{});
    ASSERT_TRUE(answer.ok()) << answer.error().chain();
    EXPECT_EQ(answer->text, "OKOK");

    // "auto" makes whisper.cpp detect the language; the tiny model's answer is German.
    auto detected = asr->transcribe(speech, "auto", "", false);
    ASSERT_TRUE(detected.ok()) << detected.error().chain();
    EXPECT_EQ(detected->text, "hello");
    EXPECT_EQ(detected->language, "de");

    // Each 30 s window is a segment of its own.
    auto long_silence = asr->transcribe(std::vector<float>(35 * kOneSecond, 0.0f), "en", "", false);
    ASSERT_TRUE(long_silence.ok()) << long_silence.error().chain();
    EXPECT_EQ(long_silence->text, "hello hello");

    auto again = llm->complete("s", "u", 2, std::stop_token{});
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(again->text, "OKOK");
}

// Both libraries (and their ggml) log through our logger, never straight to standard error:
// loading the engines is enough to route them.
TEST(MlLibraries, LibraryLogsStayOffStandardError) {
    ::testing::internal::CaptureStderr();
    {
        auto llm = load_llm("llama-tiny.gguf");
        ASSERT_TRUE(llm);
        EXPECT_TRUE(llm->complete("s", "u", 2, std::stop_token{}).ok());
        auto asr = load_whisper("whisper-tiny.bin");
        ASSERT_TRUE(asr);
        auto heard = asr->transcribe(std::vector<float>(kOneSecond, 0.0f), "auto", "", false);
        ASSERT_TRUE(heard.ok()) << heard.error().chain();
        EXPECT_EQ(heard->text, "hello");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// One onnxruntime per process: sherpa-onnx and the voice-activity detector share the copy in
// <build>/lib, found through the executable's relative RPATH.
TEST(OnnxRuntime, OneRuntimeOfApiLevel28LoadedFromTheBuildTree) {
    auto parakeet = asr::parakeet::ParakeetEngine::load(test::fixture_dir());
    ASSERT_TRUE(parakeet.ok()) << parakeet.error().chain();
    auto detector = vad::Vad::create();
    ASSERT_TRUE(detector.ok()) << detector.error().chain();
    const std::vector<float> speech = read_f32_samples(fixture("speech.f32"));
    auto heard = (*parakeet)->transcribe(speech, "en", "", false);
    ASSERT_TRUE(heard.ok()) << heard.error().chain();
    EXPECT_EQ(heard->text, "hi");
    ASSERT_TRUE(detector->probabilities(speech).ok());

    ASSERT_NE(ort_api::api(), nullptr);
    EXPECT_EQ(std::string(ort_api::runtime_version()).rfind("1.28.", 0), 0u) << ort_api::runtime_version();

    std::ifstream maps("/proc/self/maps");
    std::set<std::string> runtimes;
    std::set<std::string> ours;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const std::string name = std::filesystem::path(path).filename();
        if (name.find("onnxruntime") != std::string::npos) runtimes.insert(path);
        if (name.rfind("libcorvane-", 0) == 0 || name.find("onnxruntime") != std::string::npos ||
            name.find("sherpa-onnx") != std::string::npos) {
            ours.insert(path);
        }
    }
    ASSERT_EQ(runtimes.size(), 1u);
    const std::string lib_dir =
        std::filesystem::weakly_canonical(std::filesystem::path(CORVANE_BINARY_DIR) / "lib").string();
    EXPECT_EQ(ours.size(), 4u);
    for (const std::string& path : ours) {
        EXPECT_EQ(std::filesystem::path(path).parent_path().string(), lib_dir) << path;
    }
}

// The model built into the program is the Silero v5 file whose digest the build checks.
TEST(OnnxRuntime, EmbeddedSileroModelHasTheCheckedDigest) {
    const auto model = vad::silero_model_bytes();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(model.data(), model.size(), digest);
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f");
    EXPECT_EQ(model.size(), 2327524u);
}

TEST(MlLogging, LibraryFragmentsBecomeWholeLines) {
    ml_logging::LineJoiner joiner;
    std::vector<std::string> lines;
    auto sink = [&](std::string_view line) { lines.emplace_back(line); };
    joiner.push("whisper_model_load: loading", sink);
    joiner.push(" model\n", sink);
    joiner.push("...", sink);
    joiner.push("..\r\nfirst\n\nsecond  \n", sink);
    EXPECT_EQ(lines, (std::vector<std::string>{"whisper_model_load: loading model", ".....", "first", "second"}));

    lines.clear();
    joiner.push(std::string(5000, 'x'), sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 5000u);
}

// A line is a warning when a warning record is part of it: a debug record after a whole warning
// is debug, however the warning ended.
TEST(MlLogging, EachLineKeepsTheLevelOfTheRecordThatBeganIt) {
    constexpr int kDebug = 1, kInfo = 2, kWarn = 3, kCont = 5;
    struct Record {
        int level;
        const char* text;
    };
    struct Case {
        const char* what;
        std::vector<Record> records;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"debug after a whole warning",
         {{kWarn, "n_ctx_per_seq < n_ctx_train\n"}, {kDebug, "set_abort_callback: call\n"}},
         {"WARN n_ctx_per_seq < n_ctx_train", "DEBUG set_abort_callback: call"}},
        {"a warning continued",
         {{kWarn, "model"}, {kCont, " is old\n"}, {kInfo, "loaded\n"}},
         {"WARN model is old", "DEBUG loaded"}},
        {"a warning ends a line that info began",
         {{kInfo, "loading"}, {kWarn, " failed\nnext"}, {kDebug, " step\n"}},
         {"WARN loading failed", "WARN next step"}},
        {"info then a new warning", {{kInfo, "ready\n"}, {kWarn, "slow\n"}}, {"DEBUG ready", "WARN slow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture log("debug");
        ml_logging::LibraryLog library("corvane_lib::llm::local");
        for (const Record& r : c.records) library.forward(r.level, r.text);
        std::vector<std::string> lines;
        for (const std::string& line : log.lines()) {
            const auto level_end = line.find(' ');
            const auto message = line.find("] ");
            lines.push_back(line.substr(0, level_end) + " " + line.substr(message + 2));
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// llama.cpp's note on every request that the abort callback was set is a debug line.
TEST(MlLogging, TheAbortCallbackNoteOfEveryRequestIsDebug) {
    auto llm = load_llm("llama-tiny.gguf");
    ASSERT_TRUE(llm);
    testing::LogCapture log("debug");
    for (int request = 0; request < 2; ++request) EXPECT_TRUE(llm->complete("s", "u", 2, std::stop_token{}).ok());
    std::size_t seen = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("set_abort_callback") == std::string::npos) continue;
        ++seen;
        EXPECT_TRUE(line.starts_with("DEBUG")) << line;
    }
    EXPECT_GE(seen, 2u);
}

// When one of ggml's assertions fails (a damaged model can make one fail), ggml's default way out
// attaches a debugger (gdb, else lldb) to the process to print a backtrace before it aborts. With
// our callbacks in place it only logs why. Fake debuggers on PATH show whether one was started.
TEST(MlLoggingDeathTest, AFailedGgmlAssertionStartsNoDebugger) {
    testing::ScratchDir dir;
    const auto marker = dir / "a-debugger-ran";
    for (const char* debugger : {"gdb", "lldb"}) {
        const auto script = dir.write(debugger, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

    // ggml's own way, to show that the fake debugger is the one it would start.
    EXPECT_DEATH(
        {
            wsp_ggml_set_abort_callback(nullptr);
            wsp_ggml_abort("whisper.cpp", 1, "%s", "GGML_ASSERT(wtype != GGML_TYPE_COUNT) failed");
        },
        "");
    EXPECT_TRUE(std::filesystem::exists(marker)) << "ggml did not start the fake debugger";
    std::filesystem::remove(marker);

    EXPECT_DEATH(
        {
            ml_logging::route_library_logs();
            wsp_ggml_abort("whisper.cpp", 1, "%s", "GGML_ASSERT(wtype != GGML_TYPE_COUNT) failed");
        },
        "");
    EXPECT_DEATH(
        {
            ml_logging::route_library_logs();
            lm_ggml_abort("llama.cpp", 1, "%s", "GGML_ASSERT(false) failed");
        },
        "");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a debugger was started";
    ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace corvane
