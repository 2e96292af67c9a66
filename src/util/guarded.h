#pragma once

#include "util/result.h"
#include "util/thread.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace corvane::util {

// A value that can only be reached while holding its mutex. A guard destroyed while an
// exception unwinds through it (one thrown after the lock was taken) marks the value
// poisoned: it may be half-updated, so later `lock()` calls report "poisoned".
template <typename T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
                exceptions_at_lock_ = other.exceptions_at_lock_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Guard(Guarded* owner) : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}

        void release() noexcept {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_at_lock_) {
                owner_->poisoned_.store(true, std::memory_order_relaxed);
            }
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

        Guarded* owner_;
        int exceptions_at_lock_;
    };

    Guarded() : value_() {}
    explicit Guarded(T init) : value_(std::move(init)) {}
    template <typename... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the lock is free. Fails with "poisoned" (the lock released again) once a
    // holder was unwound by an exception.
    Result<Guard> lock() {
        mutex_.lock();
        if (poisoned_.load(std::memory_order_relaxed)) {
            mutex_.unlock();
            return Error("poisoned");
        }
        return Guard(this);
    }

    // For the few places that can go on with a possibly half-updated value.
    Guard lock_ignoring_poison() {
        mutex_.lock();
        return Guard(this);
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

// Locks `guarded` where a poisoned lock can only mean a broken invariant: throws a
// ProgrammingError "<what> lock poisoned", which ends the calling thread.
template <typename T>
typename Guarded<T>::Guard lock_or_die(Guarded<T>& guarded, const char* what) {
    auto guard = guarded.lock();
    if (!guard) throw ProgrammingError(std::string(what) + " lock poisoned");
    return std::move(guard).value();
}

}  // namespace corvane::util
