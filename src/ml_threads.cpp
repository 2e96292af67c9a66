// Makes the OpenMP runtime under the speech and language-model libraries wait passively: whisper.cpp
// and llama.cpp run their graphs on libgomp teams that meet at a barrier after every graph node, and
// libgomp's default is to spin there for about 3 ms before it sleeps, which on a busy machine burns
// the processor time that the one preempted thread of the team needs to arrive. With the passive
// wait policy the waiting threads sleep at once and the last one to arrive wakes them. What that
// costs on a quiet machine and saves on a busy one, against the spin counts and scheduling that
// were tried instead: bench/llm_local_load_bench.cpp. tests/ml_threads_test.cpp guards it (libgomp
// reports the passive policy; the environment stays without it; getenv answers every other name
// as the C library does).
//
// Compiled into every program that links those libraries and never into a library
// (cmake/deps.cmake adds it to executables only): the getenv below must be the program's own.
//
// libgomp reads the policy with getenv once, in its initialiser, which runs before anything of
// the program but its pre-initialisers, and the C library resets the environment to the one the
// process was started with after those: a setenv() there is lost. So the program answers
// libgomp's question itself: the executable's getenv is the one every library calls (the program
// comes first in symbol lookup), and it answers "PASSIVE" for OMP_WAIT_POLICY when the environment
// chooses no policy. The environment itself is left as it was, so programs started from here do
// not inherit the policy, and nothing starts twice. A policy chosen by whoever started the program
// (OMP_WAIT_POLICY or GOMP_SPINCOUNT) is left alone.
#include <cstddef>
#include <cstring>

extern "C" {
extern char** environ;
}

namespace {

constexpr char kPolicyName[] = "OMP_WAIT_POLICY";
constexpr char kSpinCountName[] = "GOMP_SPINCOUNT";
char kPassive[] = "PASSIVE";

// The value of `name` in the environment, as the C library's getenv finds it: the first entry
// that starts with the name and '='.
char* lookup(const char* name) {
    if (name == nullptr || environ == nullptr) return nullptr;
    const std::size_t length = std::strlen(name);
    if (length == 0 || std::strchr(name, '=') != nullptr) return nullptr;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
    }
    return nullptr;
}

}  // namespace

// Runs on any thread and before the C++ runtime is initialised: no allocation, no locks, only
// reads of the environment, like the C library's own getenv.
extern "C" __attribute__((visibility("default"))) char* getenv(const char* name) {
    char* value = lookup(name);
    if (value != nullptr || name == nullptr || std::strcmp(name, kPolicyName) != 0) return value;
    return lookup(kSpinCountName) == nullptr ? kPassive : nullptr;
}
