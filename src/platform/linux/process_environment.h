#pragma once

#include <string>
#include <vector>

// Settings that the program hands to its own processes (the WebKit processes it starts) through the
// environment, and keeps from the applications it opens for the user: a browser opened for a link
// must not inherit how our pages are painted.
namespace corvane::platform::process_environment {

// Sets `name` to `value` for this process and the processes it starts itself, unless whoever
// started the program has set it: then their value stands, and is theirs to pass on. Call before
// other threads read the environment.
void set_for_own_processes(const char* name, const char* value);

// As set_for_own_processes, also over a value that whoever started the program set: for a
// setting without which the program cannot run here.
void replace_for_own_processes(const char* name, const char* value);

// The names that `set_for_own_processes` set, to be removed from the environment of an
// application opened for the user. Thread-safe.
std::vector<std::string> set_for_own_processes_only();

}  // namespace corvane::platform::process_environment
