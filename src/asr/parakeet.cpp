/*
 * Loads the Parakeet transducer into a sherpa-onnx offline recogniser and runs one decode per
 * transcription. Loading first checks that all four files exist. It then validates the encoder's
 * metadata and the token list before the library sees them. Finally it builds a config that points
 * at the four files and creates the recogniser. Each call into sherpa-onnx shown here is wrapped
 * so an exception becomes a logged null or an error result, and each library object is owned by a
 * unique_ptr whose deleter calls the matching destroy function.
 */
#include "asr/parakeet.h"
#include "asr/parakeet_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <exception>
#include <limits>

#include "asr/sherpa_onnx_api.h"
#include "util/log.h"
#include "util/text.h"

namespace corvane::asr::parakeet {
namespace {

constexpr std::string_view kTarget = "corvane_lib::asr::parakeet";

std::filesystem::path model_dir(const std::filesystem::path& models_dir) { return models_dir / kSubfolder; }

// sherpa-onnx throws C++ exceptions through its C interface; these wrappers stop them here.
const SherpaOnnxOfflineRecognizer* create_recognizer(const SherpaOnnxOfflineRecognizerConfig& config) {
    try {
        return SherpaOnnxCreateOfflineRecognizer(&config);
    } catch (const std::exception& e) {
        log::warn(kTarget, "sherpa-onnx raised while creating the recogniser: {}", e.what());
    } catch (...) {
        log::warn(kTarget, "sherpa-onnx raised while creating the recogniser");
    }
    // A null recogniser is what load turns into its init error.
    return nullptr;
}

struct StreamDeleter {
    void operator()(const SherpaOnnxOfflineStream* stream) const { SherpaOnnxDestroyOfflineStream(stream); }
};
struct ResultDeleter {
    void operator()(const SherpaOnnxOfflineRecognizerResult* result) const {
        SherpaOnnxDestroyOfflineRecognizerResult(result);
    }
};

}  // namespace

bool is_installed(const std::filesystem::path& models_dir) {
    const auto dir = model_dir(models_dir);
    // Only existence is tested: a file of any size counts.
    for (const char* name : {kEncoder, kDecoder, kJoiner, kTokens}) {
        struct stat info {};
        if (::stat((dir / name).c_str(), &info) != 0) return false;
    }
    return true;
}

// Defined here, where the sherpa-onnx API is declared; the header only forward-declares the
// recogniser type.
void ParakeetEngine::RecognizerDeleter::operator()(const SherpaOnnxOfflineRecognizer* recognizer) const {
    SherpaOnnxDestroyOfflineRecognizer(recognizer);
}

ParakeetEngine::ParakeetEngine(std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter> recognizer)
    : recognizer_(std::move(recognizer)) {}

ParakeetEngine::~ParakeetEngine() = default;

util::Result<std::unique_ptr<ParakeetEngine>> ParakeetEngine::load(const std::filesystem::path& models_dir) {
    if (!is_installed(models_dir)) return util::Error("Parakeet model is not downloaded");

    const auto dir = model_dir(models_dir);
    // sherpa-onnx ends the process on some damaged files instead of failing: never hand it one.
    for (auto check : {check_encoder(dir / kEncoder), check_tokens(dir / kTokens)}) {
        if (!check) return util::Error("sherpa-onnx init failed", check.error());
    }
    // Paths become UTF-8 text for the C interface. The config keeps only pointers into these
    // strings, so they must stay alive at least until the create call below returns.
    const std::string encoder = util::lossy_utf8((dir / kEncoder).native());
    const std::string decoder = util::lossy_utf8((dir / kDecoder).native());
    const std::string joiner = util::lossy_utf8((dir / kJoiner).native());
    const std::string tokens = util::lossy_utf8((dir / kTokens).native());

    // Fields left null (decoding method, hotwords file, modeling unit, BPE vocabulary, every
    // other model family) keep sherpa-onnx's own defaults, as empty strings would.
    SherpaOnnxOfflineRecognizerConfig config{};
    // The feature rate matches the 16 kHz audio the engines are given.
    config.feat_config.sample_rate = static_cast<int32_t>(resample::OUTPUT_RATE);
    config.feat_config.feature_dim = 80;
    config.model_config.transducer.encoder = encoder.c_str();
    config.model_config.transducer.decoder = decoder.c_str();
    config.model_config.transducer.joiner = joiner.c_str();
    config.model_config.tokens = tokens.c_str();
    config.model_config.model_type = "nemo_transducer";
    config.model_config.num_threads = 4;
    config.model_config.debug = 0;
    config.model_config.provider = "cpu";
    config.hotwords_score = 0.0f;
    config.blank_penalty = 0.0f;

    std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter> recognizer(create_recognizer(config));
    if (!recognizer) {
        return util::Error("sherpa-onnx init failed: SherpaOnnxCreateOfflineRecognizer failed");
    }
    return std::unique_ptr<ParakeetEngine>(new ParakeetEngine(std::move(recognizer)));
}

util::Result<Transcript> ParakeetEngine::transcribe(std::span<const float> samples, const std::string& /*language*/,
                                                    const std::string& /*initial_prompt*/, bool /*translate*/) {
    auto text = decode(samples);
    if (!text) return text.error();
    // Always English, with the duration from the sample count: 48000 samples give 3.0 s.
    return Transcript{std::move(*text), "en", duration_secs(samples.size())};
}

util::Result<std::string> ParakeetEngine::decode(std::span<const float> samples) {
    // The library takes the sample count as a 32-bit int, so a longer span could not be passed
    // through the cast below and is refused.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return util::Error("sherpa-onnx decode failed: the recording is too long");
    }
    try {
        // A fresh stream for each call; its deleter, like the result's, frees it on every return
        // and on a throw.
        std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(
            SherpaOnnxCreateOfflineStream(recognizer_.get()));
        if (!stream) return util::Error("sherpa-onnx decode failed: no stream");
        SherpaOnnxAcceptWaveformOffline(stream.get(), static_cast<int32_t>(resample::OUTPUT_RATE), samples.data(),
                                        static_cast<std::int32_t>(samples.size()));
        SherpaOnnxDecodeOfflineStream(recognizer_.get(), stream.get());
        std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, ResultDeleter> result(
            SherpaOnnxGetOfflineStreamResult(stream.get()));
        // No result, or a result without text, is an empty transcript, not an error.
        if (!result || result->text == nullptr) return std::string();
        return clean_text(result->text);
    } catch (const std::exception& e) {
        return util::Error(fmt::format("sherpa-onnx decode failed: {}", e.what()));
    } catch (...) {
        return util::Error("sherpa-onnx decode failed: unknown exception");
    }
}

}  // namespace corvane::asr::parakeet
