// The OpenMP runtime of the speech and language-model libraries waits passively at its barriers
// in every program that links them, without the policy leaking into the environment.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <llama/llama.h>
#include <whisper/whisper.h>

namespace {

// The environment this process was started with (the kernel's copy, not changed by setenv).
std::string initial_environment() {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return '\0' + text;
}

bool started_with(const std::string& name) {
    return initial_environment().find('\0' + name + '=') != std::string::npos;
}

// What libgomp says about its settings (omp_display_env writes to standard error).
std::string openmp_settings() {
    using DisplayEnv = void (*)(int);
    auto display = reinterpret_cast<DisplayEnv>(dlsym(RTLD_DEFAULT, "omp_display_env"));
    if (display == nullptr) return {};
    char path[] = "/tmp/corvane-omp-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    display(1);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    return text;
}

TEST(MlThreads, BothLibrariesRunTheirGraphsOnOpenMp) {
    EXPECT_NE(std::string(whisper_print_system_info()).find("OPENMP = 1"), std::string::npos);
    EXPECT_NE(std::string(llama_print_system_info()).find("OPENMP = 1"), std::string::npos);
}

TEST(MlThreads, LibgompSleepsAtBarriersAndTheEnvironmentStaysClean) {
    // The program starts itself again with the policy and a marker; without the marker, the
    // policy came from whoever started the test.
    const bool chosen_outside = !started_with("CORVANE_OMP_WAIT_POLICY_SET") &&
                                (started_with("OMP_WAIT_POLICY") || started_with("GOMP_SPINCOUNT"));
    if (chosen_outside) {
        GTEST_SKIP() << "the wait policy was chosen by whoever started the test";
    }
    const std::string settings = openmp_settings();
    ASSERT_NE(settings.find("OPENMP DISPLAY ENVIRONMENT"), std::string::npos)
        << "libgomp is not loaded: the speech libraries were built without OpenMP";
    // Passive: no spinning at all before a waiting thread sleeps (the default spins 300000 rounds).
    EXPECT_NE(settings.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << settings;
    EXPECT_EQ(std::getenv("OMP_WAIT_POLICY"), nullptr) << "programs started from here would inherit it";
    EXPECT_EQ(std::getenv("CORVANE_OMP_WAIT_POLICY_SET"), nullptr);
}

}  // namespace
