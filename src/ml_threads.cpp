// Compiled into every program that links the speech or language-model libraries (cmake/deps.cmake),
// never into a library: its getenv must be the program's own.
//
// whisper.cpp and llama.cpp run their graphs on OpenMP teams. At the end of every graph node the
// team meets at a barrier; libgomp's default is to spin there for about 3 ms before it sleeps,
// which on a busy machine burns the processor time that the one preempted thread of the team needs
// to arrive. With the passive wait policy the waiting threads sleep at once and the last one to
// arrive wakes them. A short spin first (GOMP_SPINCOUNT) pays only on an idle machine, where the
// barriers of a small graph end within microseconds: there a wake-up at every graph node makes a
// decode step of the small test model (68 nodes) about 1 ms against 0.08 ms with 1000 rounds of
// spinning. Beside other busy programs, though, 1000 to 3000 rounds made the same step up to
// several times slower than sleeping at once (8 ms and more against 1.2 to 2.9 ms with 8 busy
// threads), and a busy machine is where a dictation waits. A step of a 3-billion-parameter model
// has 874 nodes: at about 14 microseconds a wake-up, some 12 ms of its 130 ms on a quiet machine.
// Short turns on the processor for the team (sched_setattr's runtime of 0.1 ms, inherited by the
// threads a thread starts) were tried as well: with 8 busy threads they made a decode step of the
// small model faster in most runs (by up to a third) and that of the 3-billion-parameter model by
// 0 to 17%, but its 304-token prompt 5 to 20% slower, so a clean-up gained nothing. Short turns
// for the answer's steps alone, the prompt keeping the default, made a whole clean-up beside 8
// busy threads only about 5% faster, and nothing beside 4. Nor did fewer barriers help: runs of
// small row-wise nodes done by one thread with one barrier after the run (16% fewer barriers per
// step) made a quiet step a little faster but a busy one no faster. The team meets far more often
// than the scheduler preempts one of its threads, and each preemption stalls the others for its
// whole length however few the meetings are.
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
