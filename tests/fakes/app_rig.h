#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capability.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/headless_shell.h"
#include "fakes/scratch_dir.h"

// An application assembled around the headless shell for tests of the commands, the tray and
// start-up: a private data folder, a `Managed` with counting loaders, and the process-wide
// microphone on a fake backend.
namespace corvane::testing {

// Points HOME and XDG_DATA_HOME at a scratch folder for the object's life.
class DataHome {
public:
    DataHome();
    ~DataHome();
    DataHome(const DataHome&) = delete;
    DataHome& operator=(const DataHome&) = delete;

    // The application's data folder inside it (not created).
    std::filesystem::path data_dir() const;
    const ScratchDir& scratch() const { return scratch_; }

private:
    ScratchDir scratch_;
    std::optional<std::string> old_home_;
    std::optional<std::string> old_xdg_;
};

// A speech-engine loader that records every call and fails each with "no engine in tests".
class CountingLoader {
public:
    engines::AsrLoader loader();
    std::vector<std::pair<bool, std::string>> calls() const;
    std::size_t count() const;
    // Waits (real time, bounded) until `n` calls were made.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::pair<bool, std::string>> calls;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The process-wide recorder runs on this fake microphone (created on first use, with the
// devices "Mic A" (default) and "Mic B").
FakeAudioBackend& process_microphone();

// Capabilities of a test machine (Linux, 8 GiB, no NVIDIA device) at `tier`.
capability::Capabilities test_caps(capability::Tier tier = capability::Tier::C);

// Waits (real time, bounded) until `condition` holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A started headless shell whose command handler is the application's, with `Managed`
// registered (and nothing else of start-up).
struct CommandRig {
    explicit CommandRig(config::Settings settings = {}, capability::Tier tier = capability::Tier::C);
    ~CommandRig();

    DataHome home;
    CountingLoader loader;
    std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
    std::shared_ptr<engines::Managed> managed;

    pipeline::Shared& shared() { return *managed->shared; }
    config::Settings live_settings();
};

}  // namespace corvane::testing
