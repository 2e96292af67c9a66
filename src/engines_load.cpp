// The loaders of the engines the system uses: they call the native speech and language-model
// libraries, so they live apart from the reload policy in engines.cpp.
#include "engines.h"

#include <utility>
#include "asr/parakeet.h"
#include "asr/whisper.h"
#include "llm/local.h"

#include "models.h"

namespace corvane::engines {

// Finds the Managed state registered with the shell and reloads with its shared state and the tier
// from its capabilities. The result is dropped because a failure already reaches the pages as
// "llm-error".
void reload_llm(const platform::AppHandle& app) {
    auto managed = app->state<Managed>();
    util::ignore(reload_llm(std::shared_ptr<events::Emitter>(app), managed->shared, managed->caps.tier),
                 "the reload reports its own outcome through the emitter");
}

util::Result<void> reload_llm(std::shared_ptr<events::Emitter> app, std::shared_ptr<pipeline::Shared> shared,
                              capability::Tier tier) {
    // Fixes the loader to the llama.cpp one; generation tracking and event reporting happen in the
    // four-argument overload.
    return reload_llm(std::move(app), std::move(shared), tier, load_local_llm);
}

util::Result<std::unique_ptr<asr::AsrEngine>> load_engine(bool parakeet, const std::string& model_id) {
    return load_engine_from(models_dir(config::data_dir), parakeet, model_id);
}

util::Result<std::unique_ptr<asr::AsrEngine>> load_engine_from(const std::filesystem::path& models_folder,
                                                               bool parakeet, const std::string& model_id) {
    // Parakeet loads from the folder itself and ignores model_id.
    if (parakeet) {
        auto engine = asr::parakeet::ParakeetEngine::load(models_folder);
        if (!engine) return engine.error();
        return std::unique_ptr<asr::AsrEngine>(std::move(engine).value());
    }
    // The checks run in order: an id missing from the catalogue, then a file not yet downloaded,
    // then verification. Each returns its own error before the Whisper library is reached.
    const models::ModelSpec* spec = models::spec(model_id);
    if (spec == nullptr) return util::Error("unknown whisper model " + model_id);
    if (!models::model_present(models_folder, *spec)) {
        return util::Error("model " + model_id + " is not downloaded yet");
    }
    TRY(models::verify_once(models_folder, *spec));
    auto engine = asr::whisper::WhisperEngine::load(models_folder / spec->file);
    if (!engine) return engine.error();
    return std::unique_ptr<asr::AsrEngine>(std::move(engine).value());
}

util::Result<std::shared_ptr<llm::LlmBackend>> load_local_llm(const std::filesystem::path& path, std::uint32_t n_ctx) {
    auto model = llm::local::LocalLlm::load(path, n_ctx);
    if (!model) return model.error();
    // Widened to the shared LlmBackend pointer that LlmLoader must return.
    return std::shared_ptr<llm::LlmBackend>(std::move(model).value());
}

}  // namespace corvane::engines
