/*
 * Helpers for tests that drive the app: DataHome points HOME and XDG_DATA_HOME at a scratch
 * directory and puts the old values back on destruction, CountingLoader records ASR load requests
 * and fails each one, and process_microphone installs one fake audio backend for the whole
 * process. CommandRig builds a shared state, a Managed with the counting loader, and starts the
 * shell with dispatch_command as its command hook; eventually polls a condition until a timeout.
 */
#include "fakes/app_rig.h"

#include <cstdlib>
#include <thread>

#include "audio.h"
#include "commands.h"
#include "util/guarded.h"

namespace corvane::testing {

namespace {

// Returns nullopt for an unset variable, so restore can tell unset apart from set to an empty
// value.
std::optional<std::string> getenv_opt(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// A variable that was unset before is unset again rather than set to an empty string.
void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace

// The old values are read in the initialiser list, before the body overwrites them.
DataHome::DataHome() : old_home_(getenv_opt("HOME")), old_xdg_(getenv_opt("XDG_DATA_HOME")) {
    ::setenv("HOME", (scratch_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_ / "share").c_str(), 1);
}

DataHome::~DataHome() {
    restore("HOME", old_home_);
    restore("XDG_DATA_HOME", old_xdg_);
}

// Matches the XDG_DATA_HOME set in the constructor, followed by the bundle id.
std::filesystem::path DataHome::data_dir() const { return scratch_ / "share" / std::string(config::BUNDLE_ID); }

engines::AsrLoader CountingLoader::loader() {
    // The state is captured by shared_ptr value, so copies of the loader keep it alive and all
    // copies record into one list.
    return [state = state_](bool parakeet, const std::string& model) -> util::Result<std::unique_ptr<asr::AsrEngine>> {
        std::lock_guard lock(state->mutex);
        state->calls.emplace_back(parakeet, model);
        // Every call fails, so no engine is ever installed from this loader.
        return util::Error("no engine in tests");
    };
}

// Returns a copy taken under the lock, so callers never read the list while a loader appends to
// it.
std::vector<std::pair<bool, std::string>> CountingLoader::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::size_t CountingLoader::count() const { return calls().size(); }

// Polls count() every millisecond until at least n calls have arrived or the timeout passes.
bool CountingLoader::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    return eventually([&] { return count() >= n; }, timeout);
}

FakeAudioBackend& process_microphone() {
    // Built once on first use; the static initialisation runs only once even if several threads
    // call at the same time.
    static FakeAudioBackend* backend = [] {
        auto fake = std::make_shared<FakeAudioBackend>();
        fake->add_device("Mic A");
        fake->add_device("Mic B");
        // Two devices with the first as default; the process aborts if the recorder cannot start,
        // since later tests depend on it.
        fake->set_default(0);
        if (!audio::init_recorder(fake)) std::abort();
        return fake.get();  // the recorder keeps it for the life of the process
    }();
    return *backend;
}

// Fixed machine details, so only the tier differs between rigs.
capability::Capabilities test_caps(capability::Tier tier) {
    capability::Capabilities caps;
    caps.os = "linux";
    caps.arch = "x86_64";
    caps.total_ram_gb = 8.0;
    caps.apple_silicon = false;
    caps.tier = tier;
    return caps;
}

// The condition is checked before the deadline, so an already true condition returns true even
// with a zero timeout, and false comes only after a failed check past the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

CommandRig::CommandRig(config::Settings settings, capability::Tier tier) {
    // Services are default-constructed here, unlike the engine tests, which fill in fakes.
    auto shared = std::make_shared<pipeline::Shared>(config::AppConfig{}, std::move(settings), stats::Stats{},
                                                     pipeline::Services{});
    // The Managed uses the counting loader, so commands that reload speech only add calls to it.
    managed =
        std::make_shared<engines::Managed>(test_caps(tier), shared, loader.loader(), hotwords::CorrectionTracker{});
    shell->manage(managed);
    platform::ShellHooks hooks;
    hooks.on_command = commands::dispatch_command;
    // The process aborts if the shell cannot start, since no command test can run without it.
    if (!shell->start(std::move(hooks))) std::abort();
}

CommandRig::~CommandRig() { shell->stop(); }

// Returns a copy of the settings taken under their lock.
config::Settings CommandRig::live_settings() { return *util::lock_or_die(shared().settings, "settings"); }

}  // namespace corvane::testing
