// Compiled into every program that links the speech or language-model libraries (cmake/deps.cmake),
// never into a library: it must run before those libraries initialise.
//
// whisper.cpp and llama.cpp run their graphs on OpenMP teams. At the end of every graph node the
// team meets at a barrier; libgomp's default is to spin there for milliseconds, which on a busy
// machine burns the processor time that the one preempted thread of the team needs to arrive. With
// the passive wait policy the waiting threads sleep at once and the last one to arrive wakes them.
//
// libgomp reads the policy from the environment once, in its initialiser. Nothing of the program
// runs before that but its pre-initialisers, and the C library's own initialiser, which runs after
// them, resets the environment to the one the process was started with: a setenv() there is lost.
// So a program started without a policy starts itself again at once with the passive one (the
// same process, the same arguments), and takes the variable back out of its environment once every
// library has initialised, so that programs started from it do not inherit it. A policy chosen by
// whoever started the program (OMP_WAIT_POLICY or GOMP_SPINCOUNT) is left alone.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kPolicy = "OMP_WAIT_POLICY=PASSIVE";
constexpr const char* kMarker = "CORVANE_OMP_WAIT_POLICY_SET=1";
constexpr std::size_t kMaxEnvironment = 4096;

bool has(char** env, const char* prefix) {
    for (; *env != nullptr; ++env) {
        if (std::strncmp(*env, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

void restart_with_passive_wait(int, char** argv, char** env) {
    if (env == nullptr || has(env, "OMP_WAIT_POLICY=") || has(env, "GOMP_SPINCOUNT=")) return;
    static char* restarted[kMaxEnvironment + 3];
    std::size_t n = 0;
    for (; env[n] != nullptr; ++n) {
        if (n == kMaxEnvironment) return;  // an environment this large keeps libgomp's defaults
        restarted[n] = env[n];
    }
    restarted[n++] = const_cast<char*>(kPolicy);
    restarted[n++] = const_cast<char*>(kMarker);
    restarted[n] = nullptr;
    ::execve("/proc/self/exe", argv, restarted);
    // Could not start again (no /proc): carry on with libgomp's defaults.
}

__attribute__((constructor)) void forget_passive_wait() {
    if (std::getenv("CORVANE_OMP_WAIT_POLICY_SET") == nullptr) return;
    ::unsetenv("OMP_WAIT_POLICY");
    ::unsetenv("CORVANE_OMP_WAIT_POLICY_SET");
}

__attribute__((section(".preinit_array"),
               used)) void (*const preinit_passive_wait)(int, char**, char**) = &restart_with_passive_wait;

}  // namespace
