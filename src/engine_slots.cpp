/*
 * Implements the generation protocol of the two engine slots. Each reload calls request() to bump
 * `requested_`. The loader later reports with that generation through install, settle_failed or
 * settle_after_fault on the ASR slot, or install or clear on the LLM slot, and nothing changes
 * unless the generation still matches `requested_` when read under the slot's lock. On the ASR
 * slot, `settled_` catching up with `requested_` ends the switching state, and lease() then hands
 * its held lock to the caller for the whole transcription.
 */
#include "engine_slots.h"

#include <utility>

namespace corvane::pipeline {

using util::lock_or_die;

// fetch_add gives each caller its own generation, and the +1 returns the new value. The first
// request is therefore 1, and a fresh slot (0, 0) is not switching.
std::uint64_t AsrSlot::request() { return requested_.fetch_add(1, std::memory_order_seq_cst) + 1; }

void AsrSlot::replace(std::unique_ptr<asr::AsrEngine>& slot, std::unique_ptr<asr::AsrEngine> engine) {
    slot.reset();  // the old engine goes first, under the lock
    slot = std::move(engine);
    // `loaded_` mirrors whether the slot holds an engine, so loaded() can answer without taking
    // the lock. Any stored failure reason belonged to the state just replaced and is dropped.
    loaded_.store(slot != nullptr, std::memory_order_release);
    failure_.reset();
}

bool AsrSlot::install(std::uint64_t generation, std::unique_ptr<asr::AsrEngine> engine) {
    {
        auto slot = lock_or_die(engine_, "asr slot");
        // Checked under the lock. A request() that lands after this check leaves `requested_`
        // ahead of `settled_`, so the slot stays switching until that newer load settles.
        if (requested_.load(std::memory_order_acquire) == generation) {
            replace(*slot, std::move(engine));
            settled_.store(generation, std::memory_order_release);
            return true;
        }
    }
    engine.reset();  // a stale load: discarded outside the lock
    return false;
}

bool AsrSlot::settle_failed(std::uint64_t generation, std::optional<util::Error> reason) {
    auto slot = lock_or_die(engine_, "asr slot");
    if (requested_.load(std::memory_order_acquire) != generation) return false;
    // The engine in the slot is left as it is; a null `reason` also clears an older stored one.
    failure_ = std::move(reason);
    settled_.store(generation, std::memory_order_release);
    return true;
}

void AsrSlot::settle_after_fault(std::uint64_t generation) noexcept {
    // Poison is ignored because this runs while a fault unwinds. Otherwise `requested_` could stay
    // ahead of `settled_` for good and lease() would refuse every dictation.
    auto slot = engine_.lock_ignoring_poison();
    if (requested_.load(std::memory_order_acquire) == generation) {
        settled_.store(generation, std::memory_order_release);
    }
}

util::Result<AsrSlot::Lease> AsrSlot::lease() {
    auto slot = lock_or_die(engine_, "asr slot");
    // Example: with requested 3 and settled 2, this errors even when an engine is loaded.
    if (requested_.load(std::memory_order_acquire) != settled_.load(std::memory_order_acquire)) {
        return util::Error("the speech engine is still switching — try again in a moment");
    }
    if (!*slot) {
        // With an empty slot, a recorded failure reason takes precedence over the generic message.
        if (failure_) return *failure_;
        return util::Error("no ASR model loaded — download one in Settings → Engines & Models");
    }
    // The guard moves into the Lease, so the lock stays held until the Lease is destroyed, and
    // install and put wait that long.
    return Lease(std::move(slot));
}

void AsrSlot::put(std::unique_ptr<asr::AsrEngine> engine) {
    auto slot = lock_or_die(engine_, "asr slot");
    replace(*slot, std::move(engine));
}

bool AsrSlot::is_current(std::uint64_t generation) const {
    return requested_.load(std::memory_order_acquire) == generation;
}

bool AsrSlot::switching() const {
    return requested_.load(std::memory_order_acquire) != settled_.load(std::memory_order_acquire);
}

std::uint64_t LlmSlot::request() { return requested_.fetch_add(1, std::memory_order_seq_cst) + 1; }

bool LlmSlot::is_current(std::uint64_t generation) const {
    return requested_.load(std::memory_order_acquire) == generation;
}

bool LlmSlot::swap_if_current(std::uint64_t generation, std::shared_ptr<llm::LlmBackend>& backend) {
    auto slot = lock_or_die(backend_, "llm slot");
    // Tested under the lock, so of two loads that end together only the newest request changes the slot.
    if (!is_current(generation)) return false;
    // After the swap, `backend` holds what was in the slot.
    std::swap(*slot, backend);
    return true;
}

bool LlmSlot::install(std::uint64_t generation, std::shared_ptr<llm::LlmBackend> backend) {
    return swap_if_current(generation, backend);
    // `backend` now holds the replaced model (or the stale one) and is released here, outside the lock.
}

bool LlmSlot::clear(std::uint64_t generation) {
    std::shared_ptr<llm::LlmBackend> none;
    return swap_if_current(generation, none);
}

// The shared_ptr is copied under the lock, so the caller's model stays alive even if the slot is
// swapped right after.
std::shared_ptr<llm::LlmBackend> LlmSlot::current() { return *lock_or_die(backend_, "llm slot"); }

void LlmSlot::put(std::shared_ptr<llm::LlmBackend> backend) {
    {
        // The old model lands in `backend` and is released at return, after the lock's scope has
        // closed.
        auto slot = lock_or_die(backend_, "llm slot");
        std::swap(*slot, backend);
    }
}

}  // namespace corvane::pipeline
