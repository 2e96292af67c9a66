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

// Throws the ProgrammingError (with a backtrace) of a Result read the wrong way: the value of
// an error, or the error of a success.
[[noreturn]] void throw_bad_result_access(const char* what, const Error* error);

// A value or an error. `Result<void>` carries only success or an error. Reading the value of an
// error, or the error of a success, is a ProgrammingError, never undefined behaviour.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        check_value();
        return std::get<0>(state_);
    }
    const T& value() const& {
        check_value();
        return std::get<0>(state_);
    }
    T&& value() && {
        check_value();
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const {
        if (ok()) throw_bad_result_access("error() of a successful Result", nullptr);
        return std::get<1>(state_);
    }

    T value_or(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }

private:
    void check_value() const {
        if (!ok()) throw_bad_result_access("value() of a failed Result", &std::get<1>(state_));
    }

    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT(implicit)

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        if (ok()) throw_bad_result_access("error() of a successful Result", nullptr);
        return *error_;
    }

private:
    std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

namespace detail {
// The value that TRY yields: moved out of a successful Result (nothing for Result<void>).
template <typename T>
T try_value(Result<T>&& result) {
    return std::move(result).value();
}
inline void try_value(Result<void>&&) {}
}  // namespace detail

// Drops a value (a Result, a return code) on purpose; `why` says at the call site why its
// failure changes nothing.
template <typename T>
void ignore(T&& /*value*/, const char* /*why*/) {}

}  // namespace corvane::util

// Evaluates `expr` (a Result); on an error returns that error from the enclosing function (which
// must return a Result or an Error), otherwise yields the value (nothing for Result<void>):
//     const Settings settings = TRY(load_settings(path));
// A g++ statement expression, as the house compiler allows.
#define TRY(expr)                                                                                  \
    ({                                                                                             \
        auto corvane_try_result_ = (expr);                                                         \
        if (!corvane_try_result_.ok()) return ::corvane::util::Error(corvane_try_result_.error()); \
        ::corvane::util::detail::try_value(std::move(corvane_try_result_));                        \
    })
