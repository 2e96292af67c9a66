// Corvane as a person uses it. The real `corvane` executable runs under this program's own X
// server with a sound server, a session bus and a focused target window that the test starts;
// the test reaches the application only as a person would: keys through XTest, speech through
// the microphone, the tray menu, the settings window, and the files in the data folder.
//
// The flows run in order against one running application, as one person's session would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Raw X keycodes (evdev code + 8).
constexpr int ALT_RIGHT = 108;
constexpr int SHIFT_RIGHT = 62;
constexpr int CONTROL_LEFT = 37;
constexpr int ALT_LEFT = 64;
constexpr int SPACE = 65;

constexpr auto DICTATION_TIMEOUT = 60s;

struct Session {
    fs::path work;
    fs::path data_dir;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<SoundServer> sound;
    std::unique_ptr<TargetWindow> target;
    std::unique_ptr<Process> app;
    std::vector<std::int16_t> speech;

    fs::path log() const { return data_dir / "corvane.log"; }
    std::string log_text() const { return read_file(log()); }
    Env app_env() const {
        Env env = sound->client_env();
        env["HOME"] = (work / "home").string();
        env["XDG_DATA_HOME"] = (work / "data").string();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        env["CORVANE_LOG"] = "info";
        return env;
    }
    json stats() const { return json::parse(read_file(data_dir / "stats.json"), nullptr, false); }
    std::size_t dictations() const {
        const json s = stats();
        return s.is_object() && s.contains("events") ? s["events"].size() : 0;
    }
};

Session* session = nullptr;

// Counts the lines of the log that contain `needle`.
std::size_t log_count(const std::string& needle) {
    const std::string text = session->log_text();
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

bool log_reaches(const std::string& needle, std::size_t count, std::chrono::milliseconds timeout) {
    return eventually([&] { return log_count(needle) >= count; }, timeout);
}

void write_settings(const fs::path& data_dir) {
    json settings = {
        {"engine", "whisper"},
        {"whisper_model", "tiny"},
        {"language", "en"},
        {"ptt_hotkey", "AltRight"},
        {"toggle_hotkey", "ControlLeft+AltLeft+Space"},
        {"command_hotkey", "AltRight+ShiftRight"},
        {"cleanup", "rules_only"},
        {"code_mode", "off"},
        {"hotwords", json::array()},
        {"snippets", json::array()},
        {"paused", false},
    };
    std::ofstream(data_dir / "settings.json") << settings.dump(2);
}

class Desktop : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        session = new Session;
        session->work = fs::path(E2E_WORK_DIR) / std::to_string(getpid());
        fs::remove_all(session->work);
        fs::create_directories(session->work / "home");
        session->data_dir = session->work / "data" / "app.corvane.Corvane";
        fs::create_directories(session->data_dir / "models");
        fs::copy_file(fs::path(CORVANE_FIXTURE_DIR) / "whisper-tiny-catalogue-size.bin",
                      session->data_dir / "models" / "ggml-tiny.bin");
        write_settings(session->data_dir);
        session->speech = speech_clip(fs::path(CORVANE_FIXTURE_DIR) / "speech.wav");

        session->bus = std::make_unique<SessionBus>(session->work / "bus");
        session->sound = std::make_unique<SoundServer>(session->work / "sound");
        session->target = std::make_unique<TargetWindow>(E2E_TARGET_WINDOW, session->work / "target", Env{});
        session->app = std::make_unique<Process>(
            Process::Options{{CORVANE_EXECUTABLE}, session->app_env(), session->work / "corvane.out"});
        ASSERT_TRUE(log_reaches("Corvane 0.1.0 starting", 1, 30s)) << read_file(session->work / "corvane.out");
    }

    static void TearDownTestSuite() {
        if (session == nullptr) {
            return;
        }
        std::cerr << "e2e: the application's log:\n" << session->log_text() << "\n";
        session->app.reset();
        session->target.reset();
        session->sound.reset();
        session->bus.reset();
        delete session;
        session = nullptr;
    }

protected:
    void SetUp() override { ASSERT_TRUE(session->app->running()) << read_file(session->work / "corvane.out"); }

    static void shot(const std::string& name) { screenshot(session->work / (name + ".png")); }
};

TEST_F(Desktop, PushToTalkTypesTheCleanedUpTextIntoTheFocusedField) {
    session->target->command("copy seeded clipboard");
    const auto before = session->dictations();

    key_down(ALT_RIGHT);
    ASSERT_TRUE(eventually([] { return session->sound->recording_streams() > 0; }, 5s));
    session->sound->speak(session->speech);
    ASSERT_TRUE(eventually([] { return session->sound->idle(); }, 20s));
    shot("ptt-recording");
    key_up(ALT_RIGHT);

    ASSERT_TRUE(eventually([] { return session->target->text() == "Hello."; }, DICTATION_TIMEOUT))
        << "field holds " << session->target->text() << "\n" << session->log_text();
    EXPECT_TRUE(eventually([] { return clipboard() == "seeded clipboard"; }, 5s)) << clipboard();
    EXPECT_TRUE(eventually([&] { return session->dictations() == before + 1; }, 5s));
    shot("ptt-done");
}

}  // namespace
}  // namespace corvane::e2e
