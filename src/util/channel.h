#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::util {

enum class RecvStatus { Value, Timeout, Disconnected };

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

// What every sending half shares: a counted hold on the channel's state. Copies count
// themselves in `senders`; the last one to go wakes the receiver.
template <typename State>
class SenderHandle {
public:
    SenderHandle() = default;
    explicit SenderHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    SenderHandle(const SenderHandle& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    SenderHandle(SenderHandle&& other) noexcept = default;
    SenderHandle& operator=(const SenderHandle& other) {
        if (this != &other) *this = SenderHandle(other);
        return *this;
    }
    SenderHandle& operator=(SenderHandle&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SenderHandle() { release(); }

protected:
    std::shared_ptr<State> state_;

private:
    void release() noexcept {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }
};

}  // namespace detail

// The sending half of an unbounded multi-producer, single-consumer channel. Copies send into
// the same channel; the receiver sees the end once every copy is gone.
template <typename T>
class Sender : public detail::SenderHandle<detail::ChannelState<T>> {
    using Handle = detail::SenderHandle<detail::ChannelState<T>>;
    using Handle::state_;

public:
    Sender() = default;  // sends nowhere
    using Handle::Handle;

    // Queues the value; false (and the value dropped) once the receiver is gone.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }
};

// The receiving half: move-only, one per channel. Queued values are delivered in order, also
// after the last sender is gone.
template <typename T>
class Receiver {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks for the next value; nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // Blocks until a value arrives, every sender is gone, or the deadline passes.
    RecvStatus recv_until(Deadline deadline, T& out) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(out);
    }

    template <typename Rep, typename Period>
    RecvStatus recv_timeout(std::chrono::duration<Rep, Period> timeout, T& out) {
        return recv_until(std::chrono::steady_clock::now() + timeout, out);
    }

    // The next value if one is queued, without waiting.
    std::optional<T> try_recv() {
        std::unique_lock lock(state_->mutex);
        return pop(lock);
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    RecvStatus take(T& out) {
        if (!state_->queue.empty()) {
            out = std::move(state_->queue.front());
            state_->queue.pop_front();
            return RecvStatus::Value;
        }
        return state_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
    }

    void close() noexcept {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock: values may own other channels
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

template <typename T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    std::size_t senders = 1;
    bool sent = false;
    bool receiver_waiting = true;
};

}  // namespace detail

// The answering half of a one-shot reply. Copyable so that it fits in a std::function; the
// first send wins. When every copy is gone unsent, the receiver gets nullopt.
template <typename T>
class OneShotSender : public detail::SenderHandle<detail::OneShotState<T>> {
    using Handle = detail::SenderHandle<detail::OneShotState<T>>;
    using Handle::state_;

public:
    using Handle::Handle;

    // Delivers the reply. False, and the value dropped, when a reply was already sent or the
    // receiver is gone or gave up waiting.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->sent || !state_->receiver_waiting) return false;
            state_->value.emplace(std::move(value));
            state_->sent = true;
        }
        state_->ready.notify_all();
        return true;
    }
};

// The waiting half of a one-shot reply: move-only. Once a wait has timed out the receiver has
// given up: a late reply is dropped and later waits return nullopt at once.
template <typename T>
class OneShotReceiver {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            give_up();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { give_up(); }

    // Waits for the reply; nullopt when every sender is gone without replying.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return done(); });
        return take();
    }

    // Waits for the reply until the deadline; nullopt on timeout (the receiver then gives up)
    // or when every sender is gone without replying.
    std::optional<T> recv_until(Deadline deadline) {
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_until(lock, deadline, [&] { return done(); })) {
            state_->receiver_waiting = false;
            return std::nullopt;
        }
        return take();
    }

    template <typename Rep, typename Period>
    std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

private:
    bool done() const { return state_->value.has_value() || state_->senders == 0 || !state_->receiver_waiting; }

    std::optional<T> take() {
        std::optional<T> out = std::move(state_->value);
        state_->value.reset();
        state_->receiver_waiting = false;
        return out;
    }

    void give_up() noexcept {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_waiting = false;
            dropped.swap(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace corvane::util
