#pragma once

#include <string_view>
#include <utility>

#include "util/result.h"
#include "util/thread.h"

// Where GLib and GTK call into our code (signal handlers, idle and timeout sources), an exception
// must never unwind through their C frames. Each such callback runs its body through one of these.
namespace corvane::platform::gtk {

// The fault a boundary caught was reported there (the fault hook and the log); nothing is left
// to do with it.
inline void reported_at_boundary(const util::Result<void>& /*ran*/) {}

// Runs `body` inside a catch boundary named `what`; a fault is reported and the callback returns.
template <typename Body>
void at_boundary(std::string_view what, Body&& body) {
    reported_at_boundary(util::catch_boundary(what, std::forward<Body>(body)));
}

// The same for a callback that answers GLib: a fault is reported and the callback answers
// `fallback`, as if it had left the signal to the default handler.
template <typename R, typename Body>
R at_boundary(std::string_view what, R fallback, Body&& body) {
    return util::catch_boundary(what, std::forward<Body>(body)).value_or(fallback);
}

}  // namespace corvane::platform::gtk
