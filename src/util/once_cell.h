#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::util {

// A value that is set at most once and read without locking afterwards (the process-wide
// handles). Thread-safe: of racing `set` calls exactly one wins.
template <typename T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // Stores the value; false (and the value dropped) when the cell was already set.
    bool set(T value) {
        std::lock_guard lock(mutex_);
        if (ready_.load(std::memory_order_relaxed)) return false;
        value_.emplace(std::move(value));
        ready_.store(true, std::memory_order_release);
        return true;
    }

    // The value, or nullptr until it is set.
    T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

    // The value, built by `make` on the first call; racing callers wait for that one build.
    template <typename F>
    T& get_or_init(F&& make) {
        if (T* value = get()) return *value;
        std::lock_guard lock(mutex_);
        if (!ready_.load(std::memory_order_relaxed)) {
            value_.emplace(std::forward<F>(make)());
            ready_.store(true, std::memory_order_release);
        }
        return *value_;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace corvane::util
