#pragma once

#include <filesystem>
#include <memory>

#include "asr/asr.h"
#include "util/result.h"

struct SherpaOnnxOfflineRecognizer;

// The English-only Parakeet transducer, run by sherpa-onnx's offline recogniser. It neither
// detects a language, nor takes a prompt, nor translates.
namespace corvane::asr::parakeet {

// The model files, in the subfolder "parakeet" of the models folder.
inline constexpr const char* kSubfolder = "parakeet";
inline constexpr const char* kEncoder = "encoder.int8.onnx";
inline constexpr const char* kDecoder = "decoder.int8.onnx";
inline constexpr const char* kJoiner = "joiner.int8.onnx";
inline constexpr const char* kTokens = "tokens.txt";

// True when all four model files exist (of any size) in the models folder's "parakeet" subfolder.
bool is_installed(const std::filesystem::path& models_dir);

class ParakeetEngine final : public AsrEngine {
public:
    static util::Result<std::unique_ptr<ParakeetEngine>> load(const std::filesystem::path& models_dir);

    ParakeetEngine(const ParakeetEngine&) = delete;
    ParakeetEngine& operator=(const ParakeetEngine&) = delete;
    ~ParakeetEngine() override;

    std::string_view id() const override { return "parakeet_en"; }

    // `language`, `initial_prompt` and `translate` are ignored; the language is always "en".
    util::Result<Transcript> transcribe(std::span<const float> samples, const std::string& language,
                                        const std::string& initial_prompt, bool translate) override;

private:
    struct RecognizerDeleter {
        void operator()(const SherpaOnnxOfflineRecognizer* recognizer) const;
    };

    explicit ParakeetEngine(std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter> recognizer);

    util::Result<std::string> decode(std::span<const float> samples);

    std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter> recognizer_;
};

}  // namespace corvane::asr::parakeet
