// The OpenMP runtime of the speech and language-model libraries waits passively at its barriers
// in every program that links them, without the policy entering the environment.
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

extern char** environ;

namespace {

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

// Whether the environment itself (not what getenv answers) holds the variable.
bool in_environment(const std::string& name) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind(name + "=", 0) == 0) return true;
    }
    return false;
}

TEST(MlThreads, LibgompSleepsAtBarriersAndTheEnvironmentStaysClean) {
    if (in_environment("OMP_WAIT_POLICY") || in_environment("GOMP_SPINCOUNT")) {
        GTEST_SKIP() << "the wait policy was chosen by whoever started the test";
    }
    const std::string settings = openmp_settings();
    ASSERT_NE(settings.find("OPENMP DISPLAY ENVIRONMENT"), std::string::npos)
        << "libgomp is not loaded: the speech libraries were built without OpenMP";
    // Passive: no spinning at all before a waiting thread sleeps (the default spins 300000 rounds).
    EXPECT_NE(settings.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << settings;
    // Programs started from here get the environment, which stays without the policy.
    EXPECT_FALSE(in_environment("OMP_WAIT_POLICY")) << "programs started from here would inherit it";
    FILE* child = popen("env", "r");
    ASSERT_NE(child, nullptr);
    std::string listing;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, child)) listing.append(buffer, n);
    pclose(child);
    EXPECT_EQ(listing.find("OMP_WAIT_POLICY="), std::string::npos) << listing;
}

// The program's getenv answers every other name as the C library does.
TEST(MlThreads, GetenvFindsWhatTheEnvironmentHolds) {
    ASSERT_EQ(setenv("CORVANE_TEST_VALUE", "a=b", 1), 0);
    ASSERT_EQ(setenv("CORVANE_TEST_VALUE_LONGER", "c", 1), 0);
    EXPECT_STREQ(std::getenv("CORVANE_TEST_VALUE"), "a=b");
    EXPECT_STREQ(std::getenv("CORVANE_TEST_VALUE_LONGER"), "c");
    EXPECT_EQ(std::getenv("CORVANE_TEST_VALU"), nullptr);
    EXPECT_EQ(std::getenv("CORVANE_TEST_VALUE=a"), nullptr);
    EXPECT_EQ(std::getenv(""), nullptr);
    ASSERT_EQ(unsetenv("CORVANE_TEST_VALUE"), 0);
    EXPECT_EQ(std::getenv("CORVANE_TEST_VALUE"), nullptr);
    unsetenv("CORVANE_TEST_VALUE_LONGER");
}

}  // namespace
