#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asr/asr.h"
#include "capability.h"
#include "events.h"
#include "hotwords.h"
#include "llm/llm.h"
#include "models.h"
#include "pipeline.h"
#include "platform/shell.h"
#include "util/guarded.h"
#include "util/json_fwd.h"
#include "util/result.h"

// Background loading of the speech engine and the local language model. A reload returns at
// once; its outcome reaches the web UI only as "asr-ready"/"asr-error" or "llm-ready"/"llm-error".
namespace corvane::engines {

// (parakeet, model id) → a loaded speech engine.
using AsrLoader =
    std::function<util::Result<std::unique_ptr<asr::AsrEngine>>(bool parakeet, const std::string& model_id)>;
// (model file, context size) → a loaded language model.
using LlmLoader = std::function<util::Result<std::shared_ptr<llm::LlmBackend>>(const std::filesystem::path& path,
                                                                               std::uint32_t n_ctx)>;

inline constexpr std::string_view PARAKEET_MODEL_ID = models::PARAKEET_ID;

// The language model used when the setting `llm_model` is empty, by tier (A, B, C).
inline constexpr std::array<std::optional<std::string_view>, 3> DEFAULT_LLM_BY_TIER{
    "qwen2.5-7b-instruct-q4_k_m", "llama-3.2-3b-instruct-q4_k_m", std::nullopt};
// The context size given to the language model, by tier (the model raises it to at least 512).
inline constexpr std::array<std::uint32_t, 3> LLM_CONTEXT_BY_TIER{8192, 2048, 0};

std::optional<std::string_view> default_llm(capability::Tier tier);
std::uint32_t llm_context(capability::Tier tier);

// The models folder: "models" in the data directory. The loaders take the data directory from
// the shared state's services.
std::filesystem::path models_dir(const config::DataDirProvider& data_dir);

// The shared state registered with the application shell once at start-up; the commands, the
// tray and the reloads find it there.
struct Managed {
    Managed(capability::Capabilities caps, std::shared_ptr<pipeline::Shared> shared, AsrLoader loader,
            hotwords::CorrectionTracker corrections)
        : caps(std::move(caps)),
          shared(std::move(shared)),
          loader(std::move(loader)),
          corrections(std::move(corrections)) {}

    const capability::Capabilities caps;
    const std::shared_ptr<pipeline::Shared> shared;
    const AsrLoader loader;  // every speech-engine reload loads through it
    util::Guarded<hotwords::CorrectionTracker> corrections;
};

// Requests a speech-engine reload of `managed`'s shared state with its loader; the outcome is
// emitted through `app`. Returns at once; a thread that cannot start is reported
// as "asr-error". Any thread.
void reload_asr(const platform::AppHandle& app, const Managed& managed);
// Requests a language-model reload for the `Managed` registered with `app` (a programming
// error when there is none). Returns at once; a thread that cannot start is reported as
// "llm-error". Any thread.
void reload_llm(const platform::AppHandle& app);

// Requests a speech-engine reload with a new generation and starts its loading thread; returns
// at once. The outcome comes as "asr-ready"/"asr-error". When no thread can be started, the
// request is settled as failed, "asr-error" is sent and the error is returned. Thread-safe.
util::Result<void> reload_asr(std::shared_ptr<events::Emitter> app, std::shared_ptr<pipeline::Shared> shared,
                              AsrLoader loader);

// Requests a language-model reload with a new generation and starts its loading thread; returns
// at once. Only the newest request installs its model or reports ("llm-ready"/"llm-error"); an
// overtaken load is dropped. When no thread can be started, "llm-error" is sent and the error
// is returned. Thread-safe.
util::Result<void> reload_llm(std::shared_ptr<events::Emitter> app, std::shared_ptr<pipeline::Shared> shared,
                              capability::Tier tier, LlmLoader loader);
util::Result<void> reload_llm(std::shared_ptr<events::Emitter> app, std::shared_ptr<pipeline::Shared> shared,
                              capability::Tier tier);

// The loader the system uses: Parakeet from the models folder of the user's data directory, or
// the Whisper model `model_id` there.
util::Result<std::unique_ptr<asr::AsrEngine>> load_engine(bool parakeet, const std::string& model_id);
util::Result<std::unique_ptr<asr::AsrEngine>> load_engine_from(const std::filesystem::path& models_folder,
                                                               bool parakeet, const std::string& model_id);

// The loader of the language model the system uses (llama.cpp).
util::Result<std::shared_ptr<llm::LlmBackend>> load_local_llm(const std::filesystem::path& path, std::uint32_t n_ctx);

// Which engines a finished download should reload: the speech engine when the entry is the model
// its loader would choose now (the effective Whisper model, or Parakeet when that engine is in
// use), the language model when it is the clean-up model in effect (`llm_model`, else the tier's).
// A download of any other model reloads nothing.
struct ReloadsAfterDownload {
    bool asr = false;
    bool llm = false;
    bool operator==(const ReloadsAfterDownload&) const = default;
};
ReloadsAfterDownload reloads_after_download(pipeline::Shared& shared, capability::Tier tier,
                                            const models::ModelSpec& entry);

// The catalogue id of the speech model a reload would load now: Parakeet's when that engine is
// in use and translate mode is off, else the Whisper model chosen for the mode (the loader's own
// choice; reads the models folder).
std::string asr_model_in_effect(pipeline::Shared& shared);

// Installs the engine if `generation` is still the requested one; true when installed.
bool install_reloaded_engine(pipeline::Shared& shared, std::uint64_t generation,
                             std::unique_ptr<asr::AsrEngine> engine);

// Settles a failed load if `generation` is still the requested one; true when it was. A
// `reason` is what dictations are told while no engine is loaded (see `AsrSlot::settle_failed`).
bool settle_failed_reload(pipeline::Shared& shared, std::uint64_t generation,
                          std::optional<util::Error> reason = std::nullopt);

}  // namespace corvane::engines
