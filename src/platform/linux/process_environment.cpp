#include "platform/linux/process_environment.h"

#include <glib.h>

#include <algorithm>
#include <mutex>

namespace corvane::platform::process_environment {

namespace {

// The one record of what the program itself set; written at start-up, read when an application
// is opened.
struct OwnSettings {
    std::mutex mutex;
    std::vector<std::string> names;
};

OwnSettings& own_settings() {
    static OwnSettings settings;
    return settings;
}

}  // namespace

void set_for_own_processes(const char* name, const char* value) {
    if (g_getenv(name) != nullptr) return;
    replace_for_own_processes(name, value);
}

void replace_for_own_processes(const char* name, const char* value) {
    g_setenv(name, value, TRUE);
    auto& settings = own_settings();
    std::lock_guard lock(settings.mutex);
    if (std::find(settings.names.begin(), settings.names.end(), name) == settings.names.end())
        settings.names.emplace_back(name);
}

std::vector<std::string> set_for_own_processes_only() {
    auto& settings = own_settings();
    std::lock_guard lock(settings.mutex);
    return settings.names;
}

}  // namespace corvane::platform::process_environment
