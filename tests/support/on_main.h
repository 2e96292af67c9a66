#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/shell.h"
#include "util/result.h"

// For tests only: runs work on a shell's main thread and waits for it. The application itself
// never waits for the main thread; a test thread does, to look at what only the main thread may
// touch (windows, the tray, native widgets).
namespace corvane::testing {

namespace detail {
template <typename T>
struct OnMainResult {
    using type = util::Result<T>;
};
template <typename U>
struct OnMainResult<util::Result<U>> {
    using type = util::Result<U>;
};
}  // namespace detail

// Runs `fn` on the main thread of `shell` (inline when called there) and returns what it
// returns (a `Result` as it is, anything else wrapped in one); an error when the task could not be dispatched or did
// not finish within `timeout`
// ("main thread did not respond"). An exception thrown by `fn` is thrown again here.
template <typename F>
auto on_main(platform::Shell& shell, F fn, std::chrono::milliseconds timeout = std::chrono::seconds(30)) ->
    typename detail::OnMainResult<std::invoke_result_t<F>>::type {
    using T = std::invoke_result_t<F>;
    if (shell.is_main_thread()) {
        if constexpr (std::is_void_v<T>) {
            fn();
            return util::ok();
        } else {
            return fn();
        }
    }
    using Out = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    auto dispatched = shell.dispatch([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                fn();
                promise->set_value(true);
            } else {
                promise->set_value(fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (!dispatched) return dispatched.error().context("cannot reach the main thread");
    // A task dropped unrun (the loop ended) breaks the promise: that is an error too.
    if (future.wait_for(timeout) != std::future_status::ready) return util::Error("main thread did not respond");
    try {
        if constexpr (std::is_void_v<T>) {
            future.get();
            return util::ok();
        } else {
            return future.get();
        }
    } catch (const std::future_error&) {
        return util::Error("the main thread ended before running the task");
    }
}

// `on_main` for work that returns nothing.
template <typename F>
util::Result<void> run_on_main(platform::Shell& shell, F fn,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return on_main(shell, std::move(fn), timeout);
}

}  // namespace corvane::testing
