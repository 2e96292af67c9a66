/*
 * Checks that load_engine_from refuses each kind of input it cannot load, and that each refusal's
 * error chain reads exactly as expected. The cases are an unknown id, a companion id, missing
 * files and two files present on disk. A scratch models folder receives two files resized to their
 * catalogue sizes, so only their contents can cause the refusal. The language-model file is
 * refused by whisper.cpp; the tiny file is refused by the digest check.
 */
#include "engines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/scratch_dir.h"
#include "models.h"

namespace corvane::engines {
namespace {

TEST(LoadEngine, RefusesWhatItCannotLoad) {
    testing::ScratchDir models;
    struct Case {
        const char* what;
        bool parakeet;
        std::string id;
        std::string error;
    };
    const Case cases[] = {
        {"unknown id", false, "huge", "unknown whisper model huge"},
        {"companion ids are not models", false, "parakeet-joiner", "unknown whisper model parakeet-joiner"},
        {"not downloaded", false, "base", "model base is not downloaded yet"},
        {"parakeet not downloaded", true, "ignored", "Parakeet model is not downloaded"},
    };
    // A language model's file reaches whisper.cpp, which refuses it.
    const models::ModelSpec* llm_spec = models::spec("llama-3.2-3b-instruct-q4_k_m");
    const auto llm_file = models.path() / llm_spec->file;
    std::ofstream(llm_file, std::ios::binary).put('\0');
    // Resizing to the catalogue's size makes a size check pass, so the refusal comes from reading
    // the contents.
    std::filesystem::resize_file(llm_file, llm_spec->size);
    const Case refused{
        "not a whisper model", false, "llama-3.2-3b-instruct-q4_k_m",
        "Failed to create a new whisper context.: Llama-3.2-3B-Instruct-Q4_K_M.gguf is not a whisper.cpp "
        "model file (its magic number is wrong)"};
    // A damaged file of the catalogue's size is found by the catalogue's digest before whisper.cpp sees it.
    const models::ModelSpec* tiny = models::spec("tiny");
    const auto tiny_file = models.path() / tiny->file;
    std::ofstream(tiny_file, std::ios::binary) << "lmgg";
    // The four bytes written first are followed by zeros up to the catalogue's size, so only the
    // digest tells the file apart.
    std::filesystem::resize_file(tiny_file, tiny->size);
    const Case damaged{"damaged", false, "tiny",
                       "model tiny is damaged: ggml-tiny.bin does not match the catalogue's checksum — delete it and "
                       "download it again in Settings → Engines & Models"};
    // Both files exist before the loop starts, and all six cases run against the same folder.
    for (const Case& c : {cases[0], cases[1], cases[2], cases[3], refused, damaged}) {
        SCOPED_TRACE(c.what);
        auto engine = load_engine_from(models.path(), c.parakeet, c.id);
        // ASSERT ends the test here, so error() is never read from an engine that loaded.
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().chain(), c.error);
    }
}

}  // namespace
}  // namespace corvane::engines
