/*
 * Chooses which speech and language models should be loaded and loads them on background threads
 * under the slots' generation protocol. reload_asr and reload_llm take a generation from their
 * slot and spawn a thread that runs load_asr or load_llm; if the thread cannot start, they report
 * the failure themselves. The loaders copy the settings, pick a model (Parakeet, the effective
 * Whisper model, or the chosen or tier-default LLM) and skip work once a newer request exists.
 * Ready and error events are emitted only while the loader's generation is still current.
 * reloads_after_download applies the same choice rules to decide whether a freshly downloaded
 * model calls for a reload.
 */
#include "engines.h"

#include <chrono>
#include <exception>
#include <stop_token>
#include <utility>
#include <vector>

#include "config.h"
#include "models.h"
#include "translate.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::engines {

namespace {

constexpr const char* kTarget = "corvane_lib::engines";

using util::lock_or_die;

void emit(events::Emitter& app, std::string_view event, const std::string& payload) {
    events::emit_quietly(app, event, util::Json(payload));
}

// The ids of the downloaded Whisper models, in catalogue order.
std::vector<std::string> downloaded_whisper_ids(const pipeline::Shared& shared) {
    std::vector<std::string> ids;
    // Only rows that are both downloaded and Whisper count; Parakeet and LLM rows are skipped.
    for (const auto& row : models::statuses(models_dir(shared.services.data_dir))) {
        if (row.downloaded && row.kind == models::ModelKind::Whisper) ids.push_back(row.id);
    }
    return ids;
}

// What a dictation is told while a failed load leaves no engine: the failure itself when the
// model is on disk (damaged, or refused by the library); nothing when it is simply not
// downloaded, which the slot's own message says.
std::optional<util::Error> reason_to_tell(const pipeline::Shared& shared, const std::string& id,
                                          const util::Error& failure) {
    const models::ModelSpec* entry = models::spec(id);
    // An id with no catalogue entry keeps the failure. A known model that is missing from disk
    // gives nothing, so lease() reports that no model is loaded.
    if (entry != nullptr && !models::model_present(models_dir(shared.services.data_dir), *entry)) return std::nullopt;
    return failure;
}

// Only the newest request loads: a load overtaken before it starts is skipped (the newer one
// settles the slot), so quick changes never hold several models in memory at once.
void load_asr(events::Emitter& app, pipeline::Shared& shared, const AsrLoader& loader, std::uint64_t generation) {
    // `settled` records that install or settle_failed has already run, so the catch block does not
    // settle a second time.
    bool settled = false;
    try {
        // Overtaken before starting: return without settling, because the newer request settles
        // the slot.
        if (!shared.asr_slot->is_current(generation)) return;
        // The settings are copied, so their lock is not held during the long load.
        const config::Settings settings = *lock_or_die(shared.settings, "settings");
        const bool translate = shared.translate_mode.load(std::memory_order_acquire);
        const translate::EffectiveModel choice =
            translate::effective_model(settings, translate, downloaded_whisper_ids(shared));
        // A warning from the model choice is sent as an ASR error event, but the load still goes
        // ahead.
        if (choice.warning) emit(app, events::ASR_ERROR, *choice.warning);
        // Translation always uses Whisper; Parakeet is used only when it is chosen and translate
        // mode is off.
        const bool parakeet = settings.engine == config::Engine::ParakeetEn && !translate;
        // `id` names the model in logs and events; the loader itself receives the Parakeet flag
        // and choice.model.
        const std::string id = parakeet ? std::string(PARAKEET_MODEL_ID) : choice.model;
        // Checked again right before the costly load, after the settings work.
        if (!shared.asr_slot->is_current(generation)) return;

        const auto started = std::chrono::steady_clock::now();
        // The load runs outside the slot's lock. Until it settles, the slot is switching and
        // lease() refuses dictations.
        auto engine = loader(parakeet, choice.model);
        const auto took = std::chrono::steady_clock::now() - started;
        if (engine) {
            // A false result means a newer request exists; the engine has then already been
            // destroyed by install.
            const bool installed = install_reloaded_engine(shared, generation, std::move(engine).value());
            settled = true;
            if (installed) {
                log::info(kTarget, "speech engine {} loaded in {}", id, util::format_duration(took));
                emit(app, events::ASR_READY, id);
            } else {
                log::debug(kTarget, "speech engine {} loaded in {} but a newer request replaced it", id,
                           util::format_duration(took));
            }
        } else {
            // The failure settles the slot only if this generation is still current, and only then
            // is an error emitted.
            const bool current = settle_failed_reload(shared, generation, reason_to_tell(shared, id, engine.error()));
            settled = true;
            log::warn(kTarget, "speech engine {} failed to load: {}", id, engine.error().chain());
            if (current) emit(app, events::ASR_ERROR, engine.error().chain());
        }
    } catch (...) {
        // Settled here, or dictation would be refused as "still switching" for ever.
        if (!settled) shared.asr_slot->settle_after_fault(generation);
        // Rethrown after the slot has been settled, so the fault still leaves this function.
        throw;
    }
}

// Only the newest reload request reports: a load that another request overtook changes nothing
// and emits nothing, and skips what work it can.
void load_llm(events::Emitter& app, pipeline::Shared& shared, capability::Tier tier, const LlmLoader& loader,
              std::uint64_t generation) {
    pipeline::LlmSlot& slot = shared.llm_slot;
    // The settings lock is held only long enough to copy the model id.
    std::string id = lock_or_die(shared.settings, "settings")->llm_model;
    // An empty choice means the tier's default model; a tier with no default falls back to
    // rules-only clean-up.
    if (id.empty()) {
        const auto fallback = default_llm(tier);
        if (!fallback) {
            log::info(kTarget, "no LLM is chosen for this machine's tier; clean-up uses the rules");
            // clear returns false for a stale generation, so only the newest request empties the
            // slot and emits.
            if (slot.clear(generation)) emit(app, events::LLM_READY, "rules-only");
            return;
        }
        id = std::string(*fallback);
    }
    const models::ModelSpec* spec = models::spec(id);
    // An unknown id leaves the slot as it is, so its current model stays in use.
    if (spec == nullptr) {
        log::warn(kTarget, "LLM {} failed to load: unknown LLM model {}", id, id);
        if (slot.is_current(generation)) emit(app, events::LLM_ERROR, "unknown LLM model " + id);
        return;
    }
    const auto models_folder = models_dir(shared.services.data_dir);
    // Not downloaded: the slot is emptied, so any model loaded before is dropped and the rules
    // take over.
    if (!models::model_present(models_folder, *spec)) {
        log::info(kTarget, "LLM {} is not downloaded; clean-up uses the rules", id);
        if (slot.clear(generation)) emit(app, events::LLM_READY, "rules-only (LLM not downloaded)");
        return;
    }
    if (!slot.is_current(generation)) return;  // overtaken before loading: keep the memory free
    const auto started = std::chrono::steady_clock::now();
    // A verification error is carried into `backend`, so both kinds of failure take the one error
    // path below.
    auto verified = models::verify_once(models_folder, *spec);
    auto backend = verified ? loader(models_folder / spec->file, llm_context(tier))
                            : util::Result<std::shared_ptr<llm::LlmBackend>>(verified.error());
    if (!backend) {
        log::warn(kTarget, "LLM {} failed to load: {}", id, backend.error().chain());
        // A failed load empties the slot instead of keeping the previous model, so clean-up falls
        // back to the rules.
        if (slot.clear(generation)) emit(app, events::LLM_ERROR, backend.error().chain());
        return;
    }
    log::info(kTarget, "LLM {} loaded in {}", id, util::format_duration(std::chrono::steady_clock::now() - started));
    if (!slot.is_current(generation)) return;  // a stale model is released here, never installed
    const auto warm_up_start = std::chrono::steady_clock::now();
    // The warm-up asks for at most 4 tokens with a stop_token that never fires. It runs before
    // install, so the previous model keeps serving meanwhile.
    util::ignore((*backend)->complete("Reply with OK.", "ping", 4, std::stop_token{}),
                 "the warm-up only loads the weights; a real request reports its own failure");
    log::info(kTarget, "LLM {} warmed up in {}", id,
              util::format_duration(std::chrono::steady_clock::now() - warm_up_start));
    // install checks the generation again under the lock, so a request that arrived during the
    // warm-up makes it drop this model.
    if (slot.install(generation, std::move(backend).value())) emit(app, events::LLM_READY, id);
}

}  // namespace

std::optional<std::string_view> default_llm(capability::Tier tier) {
    // The tier's enum value indexes the table directly, so every tier must lie within the table's
    // bounds.
    return DEFAULT_LLM_BY_TIER[static_cast<std::size_t>(tier)];
}

std::uint32_t llm_context(capability::Tier tier) { return LLM_CONTEXT_BY_TIER[static_cast<std::size_t>(tier)]; }

std::filesystem::path models_dir(const config::DataDirProvider& data_dir) { return data_dir() / "models"; }

void reload_asr(const platform::AppHandle& app, const Managed& managed) {
    util::ignore(reload_asr(std::shared_ptr<events::Emitter>(app), managed.shared, managed.loader),
                 "a reload that cannot start is reported as \"asr-error\"");
}

util::Result<void> reload_asr(std::shared_ptr<events::Emitter> app, std::shared_ptr<pipeline::Shared> shared,
                              AsrLoader loader) {
    // The generation is taken before spawning, so the slot is switching at once, before the thread
    // runs.
    const std::uint64_t generation = shared->asr_slot->request();
    // Extra copies are kept because the originals move into the thread's lambda and are still
    // needed if the spawn fails.
    const std::shared_ptr<pipeline::Shared> state = shared;
    const std::shared_ptr<events::Emitter> reporter = app;
    auto started = util::spawn("", [app = std::move(app), shared = std::move(shared), loader = std::move(loader),
                                    generation] { load_asr(*app, *shared, loader, generation); });
    if (!started) {
        // No loader will settle this generation: settle it here so dictation is not refused for ever.
        if (state->asr_slot->settle_failed(generation)) emit(*reporter, events::ASR_ERROR, started.error().chain());
        return started.error();
    }
    return util::ok();
}

util::Result<void> reload_llm(std::shared_ptr<events::Emitter> app, std::shared_ptr<pipeline::Shared> shared,
                              capability::Tier tier, LlmLoader loader) {
    const std::uint64_t generation = shared->llm_slot.request();
    const std::shared_ptr<events::Emitter> reporter = app;
    auto started = util::spawn("", [app = std::move(app), shared = std::move(shared), tier, loader = std::move(loader),
                                    generation] { load_llm(*app, *shared, tier, loader, generation); });
    // Unlike the ASR slot, the LLM slot has no switching state to settle; the model already in it
    // stays in use.
    if (!started) {
        emit(*reporter, events::LLM_ERROR, started.error().chain());
        return started.error();
    }
    return util::ok();
}

// The same choice as load_asr makes, without loading anything: the speech model a reload would
// pick right now.
std::string asr_model_in_effect(pipeline::Shared& shared) {
    const config::Settings settings = *lock_or_die(shared.settings, "settings");
    const bool translate = shared.translate_mode.load(std::memory_order_acquire);
    if (settings.engine == config::Engine::ParakeetEn && !translate) return std::string(PARAKEET_MODEL_ID);
    return translate::effective_model(settings, translate, downloaded_whisper_ids(shared)).model;
}

ReloadsAfterDownload reloads_after_download(pipeline::Shared& shared, capability::Tier tier,
                                            const models::ModelSpec& entry) {
    const config::Settings settings = *lock_or_die(shared.settings, "settings");
    const bool translate = shared.translate_mode.load(std::memory_order_acquire);
    ReloadsAfterDownload reloads;
    // With Parakeet in effect, only a Parakeet download calls for a speech reload.
    if (settings.engine == config::Engine::ParakeetEn && !translate) {
        reloads.asr = entry.kind == models::ModelKind::Parakeet;
    } else if (entry.kind == models::ModelKind::Whisper) {
        // Otherwise a Whisper download reloads only when it is the effective model, worked out
        // from the list of downloaded models as it is now.
        reloads.asr = translate::effective_model(settings, translate, downloaded_whisper_ids(shared)).model == entry.id;
    }
    const std::optional<std::string_view> cleanup_model =
        settings.llm_model.empty() ? default_llm(tier) : std::optional<std::string_view>(settings.llm_model);
    // An LLM reload is needed only when the download is the chosen model, or the tier's default
    // when none is chosen.
    reloads.llm = entry.kind == models::ModelKind::Llm && cleanup_model == entry.id;
    return reloads;
}

bool install_reloaded_engine(pipeline::Shared& shared, std::uint64_t generation,
                             std::unique_ptr<asr::AsrEngine> engine) {
    return shared.asr_slot->install(generation, std::move(engine));
}

bool settle_failed_reload(pipeline::Shared& shared, std::uint64_t generation, std::optional<util::Error> reason) {
    return shared.asr_slot->settle_failed(generation, std::move(reason));
}

}  // namespace corvane::engines
