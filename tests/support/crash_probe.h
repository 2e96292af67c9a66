#pragma once

// What the crash probe and the tests that run it share.
namespace corvane::testing {

// Text the probe's "stack-marker" mode puts on two threads' stacks before it crashes: it stands
// for dictated text that a report must never carry.
inline constexpr char kStackMarker[] = "dictated words never leave 7d21c4";

}  // namespace corvane::testing
