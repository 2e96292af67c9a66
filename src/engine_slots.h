#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "asr/asr.h"
#include "llm/llm.h"
#include "util/guarded.h"
#include "util/result.h"

// The two engine slots of the pipeline's shared state and the reload protocol they own: every
// reload request gets a generation, and only a load that is still the newest request when it
// ends may change the slot. A stale load is dropped, never installed.
namespace corvane::pipeline {

// The speech-engine slot. While a requested reload has not settled (installed or failed), the
// slot is "switching" and no transcription starts. Its lock is held for a whole transcription
// and for a whole installation, so an engine is never swapped in the middle of a transcription.
// All members are thread-safe; a poisoned lock is a ProgrammingError unless stated otherwise.
class AsrSlot {
public:
    // A transcription's hold on the slot: its lock and the loaded engine, for the whole call.
    class Lease {
    public:
        asr::AsrEngine& engine() const { return **guard_; }

    private:
        friend class AsrSlot;
        explicit Lease(util::Guarded<std::unique_ptr<asr::AsrEngine>>::Guard guard) : guard_(std::move(guard)) {}
        util::Guarded<std::unique_ptr<asr::AsrEngine>>::Guard guard_;
    };

    // Starts a reload: returns its generation; the slot is switching until it (or a newer one)
    // settles. Lock-free.
    std::uint64_t request();
    // Installs `engine` when `generation` is still the newest request, destroying the previous
    // engine under the lock, and settles; returns true. A stale engine is destroyed outside the
    // lock; returns false.
    bool install(std::uint64_t generation, std::unique_ptr<asr::AsrEngine> engine);
    // Settles a failed load when `generation` is still the newest request (the engine in the
    // slot stays); returns whether it was. `reason`, when given, is what a dictation is told
    // while the slot stays empty after this failure (a model that is there but cannot be used).
    bool settle_failed(std::uint64_t generation, std::optional<util::Error> reason = std::nullopt);
    // `settle_failed` for a load that is being unwound by a fault: never throws, even when the
    // lock is poisoned, so dictation is not refused as switching for ever.
    void settle_after_fault(std::uint64_t generation) noexcept;
    // Locks the slot for a transcription. Errors: "the speech engine is still switching — try
    // again in a moment"; the reason the last load failed, when one was given and the slot is
    // empty; else "no ASR model loaded — download one in Settings → Engines & Models".
    util::Result<Lease> lease();
    // Puts an engine in (or empties the slot) without a reload; start-up and tests.
    void put(std::unique_ptr<asr::AsrEngine> engine);

    bool switching() const;
    // True while an engine is in the slot. Lock-free: never waits for a running transcription.
    bool loaded() const { return loaded_.load(std::memory_order_acquire); }
    // True while `generation` is the newest request (a load may skip work that is already stale).
    bool is_current(std::uint64_t generation) const;
    std::uint64_t requested_generation() const { return requested_.load(std::memory_order_acquire); }
    std::uint64_t settled_generation() const { return settled_.load(std::memory_order_acquire); }

private:
    // Under the engine's lock: replaces the engine and forgets the last failure's reason.
    void replace(std::unique_ptr<asr::AsrEngine>& slot, std::unique_ptr<asr::AsrEngine> engine);

    util::Guarded<std::unique_ptr<asr::AsrEngine>> engine_;
    std::atomic<std::uint64_t> requested_{0};
    std::atomic<std::uint64_t> settled_{0};  // written under the lock
    std::atomic<bool> loaded_{false};        // written under the lock
    // Why the last settled load failed, for dictations while the slot is empty; only touched
    // while the engine's lock is held.
    std::optional<util::Error> failure_;
};

// The language-model slot: none means rules-only clean-up. Its lock is held only to copy or swap
// the pointer; a model is released outside it (a request still running on a replaced model
// keeps it alive until it ends). While a reload loads, the model in the slot stays in use.
// All members are thread-safe; a poisoned lock is a ProgrammingError.
class LlmSlot {
public:
    // Starts a reload: returns its generation. Older loads still running become stale.
    std::uint64_t request();
    // True while `generation` is the newest request (a load may skip work that is already stale).
    bool is_current(std::uint64_t generation) const;
    // Installs `backend` when `generation` is still the newest request; returns true. A stale
    // backend is dropped; returns false.
    bool install(std::uint64_t generation, std::shared_ptr<llm::LlmBackend> backend);
    // Empties the slot when `generation` is still the newest request; returns whether it was.
    bool clear(std::uint64_t generation);
    // A copy of the model in the slot, or none.
    std::shared_ptr<llm::LlmBackend> current();
    // Puts a model in (or empties the slot) without a reload; start-up and tests.
    void put(std::shared_ptr<llm::LlmBackend> backend);

private:
    bool swap_if_current(std::uint64_t generation, std::shared_ptr<llm::LlmBackend>& backend);

    util::Guarded<std::shared_ptr<llm::LlmBackend>> backend_;
    std::atomic<std::uint64_t> requested_{0};
};

}  // namespace corvane::pipeline
