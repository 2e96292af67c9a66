#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane::util {

// An error value: a message and, optionally, the error that caused it.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // The outermost message only (what an IPC reply carries).
    const std::string& outer() const { return message_; }
    // The outer message followed by every cause, joined by ": ".
    std::string chain() const {
        std::string out = message_;
        for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
            out += ": ";
            out += e->message_;
        }
        return out;
    }
    const Error* cause() const { return cause_.get(); }

    // Wraps this error as the cause of a new outer message.
    Error context(std::string outer_message) const& { return Error(std::move(outer_message), *this); }

    bool operator==(const Error& other) const { return chain() == other.chain(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// A value or an error. `Result<void>` carries only success or an error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(state_); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT(implicit)

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace corvane::util
