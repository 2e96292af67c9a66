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
#include "util/log.h"
#include "util/thread.h"

namespace corvane::engines {

namespace {

constexpr const char* kTarget = "corvane_lib::engines";

using util::lock_or_die;

void emit(events::Emitter& app, std::string_view event, const std::string& payload) {
    events::emit_quietly(app, event, util::Json(payload));
}

void spawn_loader(std::function<void()> body) {
    if (!util::spawn("", std::move(body))) throw util::ProgrammingError("failed to spawn thread");
}

// The ids of the downloaded Whisper models, in catalogue order.
std::vector<std::string> downloaded_whisper_ids() {
    std::vector<std::string> ids;
    for (const auto& row : models::statuses(models_dir())) {
        if (row.downloaded && row.kind == models::ModelKind::Whisper) ids.push_back(row.id);
    }
    return ids;
}

// Settles the generation of a loading thread that is being unwound by an unexpected fault, so
// dictation is not refused as "still switching" for ever. The slot may be poisoned by then.
void settle_after_fault(pipeline::Shared& shared, std::uint64_t generation) {
    auto slot = shared.asr_slot->lock_ignoring_poison();
    if (shared.asr_requested_generation.load(std::memory_order_acquire) == generation) {
        shared.asr_settled_generation.store(generation, std::memory_order_release);
    }
}

void load_asr(events::Emitter& app, pipeline::Shared& shared, const AsrLoader& loader, std::uint64_t generation) {
    bool settled = false;
    try {
        const config::Settings settings = *lock_or_die(shared.settings, "settings");
        const bool translate = shared.translate_mode.load(std::memory_order_acquire);
        const translate::EffectiveModel choice = translate::effective_model(settings, translate, downloaded_whisper_ids());
        if (choice.warning) emit(app, events::ASR_ERROR, *choice.warning);
        const bool parakeet = settings.engine == config::Engine::ParakeetEn && !translate;

        auto engine = loader(parakeet, choice.model);
        if (engine) {
            const bool installed = install_reloaded_engine(shared, generation, std::move(engine).value());
            settled = true;
            if (installed) emit(app, events::ASR_READY, parakeet ? std::string(PARAKEET_MODEL_ID) : choice.model);
        } else {
            const bool current = settle_failed_reload(shared, generation);
            settled = true;
            if (current) emit(app, events::ASR_ERROR, engine.error().chain());
        }
    } catch (...) {
        if (!settled) settle_after_fault(shared, generation);
        throw;
    }
}

void empty_llm_slot(pipeline::Shared& shared) {
    std::shared_ptr<llm::LlmBackend> released;
    {
        auto slot = lock_or_die(shared.llm_slot, "llm slot");
        released = std::move(*slot);
        slot->reset();
    }
    // `released` goes here, outside the lock: the last reference frees the model.
}

void load_llm(events::Emitter& app, pipeline::Shared& shared, capability::Tier tier, const LlmLoader& loader) {
    std::string id = lock_or_die(shared.settings, "settings")->llm_model;
    if (id.empty()) {
        const auto fallback = default_llm(tier);
        if (!fallback) {
            empty_llm_slot(shared);
            emit(app, events::LLM_READY, "rules-only");
            return;
        }
        id = std::string(*fallback);
    }
    const models::ModelSpec* spec = models::spec(id);
    if (spec == nullptr) {
        emit(app, events::LLM_ERROR, "unknown LLM model " + id);
        return;
    }
    if (!models::model_present(models_dir(), *spec)) {
        empty_llm_slot(shared);
        emit(app, events::LLM_READY, "rules-only (LLM not downloaded)");
        return;
    }
    auto backend = loader(models_dir() / spec->file, llm_context(tier));
    if (!backend) {
        empty_llm_slot(shared);
        emit(app, events::LLM_ERROR, backend.error().chain());
        return;
    }
    const auto warm_up_start = std::chrono::steady_clock::now();
    (void)(*backend)->complete("Reply with OK.", "ping", 4, std::stop_token{});
    log::info(kTarget, "LLM {} warmed up in {}", id,
              util::format_duration(std::chrono::steady_clock::now() - warm_up_start));

    {
        std::shared_ptr<llm::LlmBackend> previous;
        {
            auto slot = lock_or_die(shared.llm_slot, "llm slot");
            previous = std::exchange(*slot, std::move(backend).value());
        }
        // `previous` is released here, outside the lock; a request still running on it keeps it.
    }
    emit(app, events::LLM_READY, id);
}

}  // namespace

std::optional<std::string_view> default_llm(capability::Tier tier) {
    return DEFAULT_LLM_BY_TIER[static_cast<std::size_t>(tier)];
}

std::uint32_t llm_context(capability::Tier tier) { return LLM_CONTEXT_BY_TIER[static_cast<std::size_t>(tier)]; }

std::filesystem::path models_dir() { return config::data_dir() / "models"; }

void reload_asr(std::shared_ptr<events::Emitter> app, std::shared_ptr<pipeline::Shared> shared, AsrLoader loader) {
    const std::uint64_t generation = shared->asr_requested_generation.fetch_add(1, std::memory_order_seq_cst) + 1;
    const std::shared_ptr<pipeline::Shared> state = shared;
    try {
        spawn_loader([app = std::move(app), shared = std::move(shared), loader = std::move(loader), generation] {
            load_asr(*app, *shared, loader, generation);
        });
    } catch (...) {
        // No loader will settle this generation: settle it here so dictation is not refused for ever.
        settle_after_fault(*state, generation);
        throw;
    }
}

void reload_llm(std::shared_ptr<events::Emitter> app, std::shared_ptr<pipeline::Shared> shared, capability::Tier tier,
                LlmLoader loader) {
    spawn_loader([app = std::move(app), shared = std::move(shared), tier, loader = std::move(loader)] {
        load_llm(*app, *shared, tier, loader);
    });
}

bool install_reloaded_engine(pipeline::Shared& shared, std::uint64_t generation, std::unique_ptr<asr::AsrEngine> engine) {
    {
        auto slot = lock_or_die(*shared.asr_slot, "asr slot");
        if (shared.asr_requested_generation.load(std::memory_order_acquire) == generation) {
            slot->reset();  // the old engine goes first, under the lock
            *slot = std::move(engine);
            shared.asr_settled_generation.store(generation, std::memory_order_release);
            return true;
        }
    }
    engine.reset();  // a stale load: discarded outside the lock
    return false;
}

bool settle_failed_reload(pipeline::Shared& shared, std::uint64_t generation) {
    auto slot = lock_or_die(*shared.asr_slot, "asr slot");
    if (shared.asr_requested_generation.load(std::memory_order_acquire) != generation) return false;
    shared.asr_settled_generation.store(generation, std::memory_order_release);
    return true;
}

}  // namespace corvane::engines
