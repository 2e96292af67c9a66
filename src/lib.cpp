#include "lib.h"

#include "init_logging.h"
#include "util/log.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

namespace {

constexpr const char* kTarget = "corvane_lib";
constexpr const char* kBundleId = "app.corvane.Corvane";

std::string account_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return {};
    }
    return found->pw_dir;
}

// The per-user data folder: <home>/<app data folder>/app.corvane.Corvane, where the app data
// folder is $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
std::filesystem::path data_dir() {
    std::string home;
    if (const char* env_home = std::getenv("HOME"); env_home != nullptr && *env_home != '\0') home = env_home;
    if (home.empty()) home = account_home();
    if (home.empty()) return std::filesystem::path(".") / kBundleId;

    std::filesystem::path app_data = std::filesystem::path(home) / ".local" / "share";
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        app_data = xdg;
    }
    return app_data / kBundleId;
}

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
    init_logging::init_logging(data_dir());
    log::error(kTarget, "the application shell is not built yet");
    return 1;
}

}  // namespace corvane
