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
        {"not downloaded", false, "tiny", "model tiny is not downloaded yet"},
        {"parakeet not downloaded", true, "ignored", "Parakeet model is not downloaded"},
    };
    // A language model's file reaches whisper.cpp, which refuses it.
    const models::ModelSpec* llm_spec = models::spec("llama-3.2-3b-instruct-q4_k_m");
    const auto llm_file = models.path() / llm_spec->file;
    std::ofstream(llm_file, std::ios::binary).put('\0');
    std::filesystem::resize_file(llm_file, llm_spec->size);
    const Case refused{"not a whisper model", false, "llama-3.2-3b-instruct-q4_k_m", "Failed to create a new whisper context."};
    for (const Case& c : {cases[0], cases[1], cases[2], cases[3], refused}) {
        SCOPED_TRACE(c.what);
        auto engine = load_engine_from(models.path(), c.parakeet, c.id);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().chain(), c.error);
    }
}

}  // namespace
}  // namespace corvane::engines
