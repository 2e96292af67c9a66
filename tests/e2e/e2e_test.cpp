// Corvane as a person uses it. The real `corvane` executable runs under this program's own X
// server with a sound server, a session bus and a focused target window that the test starts;
// the test reaches the application only as a person would: keys through XTest, speech through
// the microphone, the tray menu, the settings window, and the files in the data folder.
//
// The flows run in order against one running application, as one person's session would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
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
constexpr auto ENGINE_TIMEOUT = 60s;

const char* const SETTINGS = R"({
  "engine": "whisper",
  "whisper_model": "tiny",
  "language": "en",
  "ptt_hotkey": "AltRight",
  "toggle_hotkey": "ControlLeft+AltLeft+Space",
  "command_hotkey": "AltRight+ShiftRight",
  "cleanup": "rules_only",
  "code_mode": "off",
  "hotwords": [],
  "snippets": [],
  "paused": false,
  "llm_model": "llama-3.2-3b-instruct-q4_k_m"
})";

AppSession* session = nullptr;

json stats() { return json::parse(read_file(session->data_dir() / "stats.json"), nullptr, false); }

std::size_t dictations() {
    const json s = stats();
    return s.is_object() && s.contains("events") && s["events"].is_array() ? s["events"].size() : 0;
}

json settings_file() { return json::parse(read_file(session->data_dir() / "settings.json"), nullptr, false); }

// The tray's status line, the menu's first item, e.g. "Whisper tiny [en] — Idle".
std::string tray_status() {
    TrayMenu tray(session->bus_address(), session->app().pid());
    const auto menu = tray.layout();
    return menu.children.empty() ? "" : menu.children.front().label;
}

void click_tray(const std::string& label) {
    TrayMenu tray(session->bus_address(), session->app().pid());
    const auto item = tray.find(label);
    ASSERT_TRUE(item) << "no tray item " << label;
    tray.click(item->id);
}

bool field_becomes(const std::string& text) {
    return eventually([&] { return session->target().text() == text; }, DICTATION_TIMEOUT);
}

// Holds a chord's keys down in order, speaks into the microphone, and lets the keys go.
void speak_holding(const std::vector<int>& keys) {
    for (int key : keys) {
        key_down(key);
    }
    session->sound().speak(session->speech());
    ASSERT_TRUE(eventually([] { return session->sound().idle(); }, 30s));
    std::this_thread::sleep_for(300ms);  // the microphone's buffer reaches the capture
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        key_up(*key);
    }
}

// The settings window ("Corvane") is mapped on the screen.
bool settings_window_visible() {
    try {
        return !run({"xdotool", "search", "--onlyvisible", "--name", "^Corvane$"}).empty();
    } catch (const std::exception&) {
        return false;  // xdotool found no such window
    }
}

class Desktop : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        session = new AppSession({fs::path(E2E_WORK_DIR), CORVANE_EXECUTABLE, E2E_TARGET_WINDOW, CORVANE_FIXTURE_DIR},
                                 SETTINGS);
        ASSERT_TRUE(eventually([] { return session->log_count("Corvane 0.1.0 starting") == 1; }, 30s))
            << session->output();
        // The speech engine and the language model load in the background; the tray says when.
        const bool ready = eventually(
            [] {
                try {
                    const std::string status = tray_status();
                    return status == "Whisper tiny [en] \u2014 Idle";
                } catch (const std::exception&) {
                    return false;  // the tray is not on the bus yet
                }
            },
            ENGINE_TIMEOUT);
        ASSERT_TRUE(ready) << session->log_text();
    }

    static void TearDownTestSuite() {
        if (session != nullptr) {
            std::cerr << "e2e: the application's log:\n" << session->log_text() << "\n";
        }
        delete session;
        session = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(session->app().running()) << session->output();
        // The previous dictation may still be saving its statistics after the text arrived.
        ASSERT_TRUE(eventually([] { return tray_status().ends_with("Idle"); }, 30s)) << tray_status();
        // Keys that arrive through XTest right after the application typed its own are taken
        // for its own for a moment; a person's next key comes later than that.
        std::this_thread::sleep_for(500ms);
        session->target().command("set ");
    }
};

TEST_F(Desktop, PushToTalkTypesTheCleanedUpTextAndGivesTheClipboardBack) {
    session->target().command("copy seeded clipboard");
    const auto before = dictations();

    speak_holding({ALT_RIGHT});

    ASSERT_TRUE(field_becomes("Hello.")) << "the field holds \"" << session->target().text() << "\"\n"
                                         << session->log_text();
    EXPECT_TRUE(eventually([] { return clipboard() == "seeded clipboard"; }, 5s)) << clipboard();
    EXPECT_TRUE(eventually([&] { return dictations() == before + 1; }, 5s));
    // The line follows the statistics' save, which `dictations` reads.
    EXPECT_TRUE(eventually([] { return session->log_count("dictation inserted") == 1u; }, 5s)) << session->log_text();
    session->screenshot("push-to-talk");
}

TEST_F(Desktop, ToggleRecordingEndsByItselfWhenTheSpeakerStops) {
    const auto before = dictations();
    for (int key : {CONTROL_LEFT, ALT_LEFT, SPACE}) {
        key_down(key);
    }
    for (int key : {SPACE, ALT_LEFT, CONTROL_LEFT}) {
        key_up(key);
    }
    session->sound().speak(session->speech());
    // No second press: the silence after the speech ends the recording.
    ASSERT_TRUE(field_becomes("Hello.")) << session->log_text();
    EXPECT_TRUE(eventually([&] { return dictations() == before + 1; }, 5s));
}

TEST_F(Desktop, HoldingTheKeyWithoutSpeakingTypesNothing) {
    const auto before = dictations();
    key_down(ALT_RIGHT);
    std::this_thread::sleep_for(1500ms);
    key_up(ALT_RIGHT);
    ASSERT_TRUE(eventually([] { return session->log_count("dictation discarded: no speech") == 1; }, 30s))
        << session->log_text();
    session->screenshot("no-speech-indicator");
    EXPECT_EQ(session->target().text(), "");
    EXPECT_EQ(dictations(), before);
}

TEST_F(Desktop, CommandModeRewritesTheSelectedText) {
    session->target().command("set hi there");
    session->target().command("select-all");
    session->target().command("copy seeded clipboard");
    // The command chord without a push-to-talk recording first: right Shift, then right Alt.
    speak_holding({SHIFT_RIGHT, ALT_RIGHT});
    // The tiny language model answers "OK" to every instruction.
    ASSERT_TRUE(field_becomes("OK")) << "the field holds \"" << session->target().text() << "\"\n"
                                     << session->log_text();
    EXPECT_TRUE(eventually([] { return clipboard() == "seeded clipboard"; }, 5s)) << clipboard();
}

TEST_F(Desktop, PausingFromTheTrayClosesTheMicrophoneAndSilencesTheHotkey) {
    ASSERT_TRUE(eventually([] { return session->sound().recording_streams() > 0; }, 10s));
    click_tray("Pause dictation");
    ASSERT_TRUE(eventually([] { return session->sound().recording_streams() == 0; }, 10s));
    // Saved by a worker after the change took effect.
    EXPECT_TRUE(eventually([] { return settings_file()["paused"] == true; }, 10s)) << settings_file().dump();

    // The key reaches the application (its key tap logs it), yet no recording stream opens for as
    // long as the key is held and the person speaks.
    const auto before = dictations();
    const auto presses = session->log_count("tap: key down (chord key)");
    const auto releases = session->log_count("tap: key up (chord key)");
    key_down(ALT_RIGHT);
    ASSERT_TRUE(eventually([&] { return session->log_count("tap: key down (chord key)") > presses; }, 10s))
        << session->log_text();
    session->sound().speak(session->speech());
    int most_streams = 0;
    ASSERT_TRUE(eventually(
        [&] {
            most_streams = std::max(most_streams, session->sound().recording_streams());
            return session->sound().idle();
        },
        30s));
    key_up(ALT_RIGHT);
    ASSERT_TRUE(eventually([&] { return session->log_count("tap: key up (chord key)") > releases; }, 10s))
        << session->log_text();
    EXPECT_EQ(most_streams, 0) << "the microphone opened while dictation was paused";
    EXPECT_EQ(session->sound().recording_streams(), 0);
    EXPECT_EQ(tray_status(), "Whisper tiny [en] \u2014 Paused");
    EXPECT_EQ(session->target().text(), "");
    EXPECT_EQ(dictations(), before);

    click_tray("Resume dictation");
    EXPECT_TRUE(eventually([] { return session->sound().recording_streams() > 0; }, 10s));
    // Saved by a worker after the change took effect.
    EXPECT_TRUE(eventually([] { return settings_file()["paused"] == false; }, 10s)) << settings_file().dump();
}

TEST_F(Desktop, ASecondLaunchShowsTheRunningOnesWindowAndEnds) {
    ASSERT_TRUE(eventually([] { return session->sound().recording_streams() == 1; }, 10s));
    ASSERT_FALSE(settings_window_visible());
    Process second = session->launch_again("corvane-second.out");
    const auto status = second.wait_for(15s);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(read_file(session->work_file("corvane-second.out")),
              "Corvane is already running: it was asked to show its settings window.\n");
    EXPECT_TRUE(eventually([] { return session->log_count("another launch asked for the settings window") == 1; }, 10s))
        << session->log_text();
    EXPECT_TRUE(eventually([] { return settings_window_visible(); }, 10s));
    std::this_thread::sleep_for(1s);  // the window paints
    session->screenshot("second-launch-shows-settings");
    EXPECT_EQ(session->sound().recording_streams(), 1);

    // Still one Corvane listening: one dictation gives one text.
    session->target().command("focus");
    const auto before = dictations();
    const auto inserted = session->log_count("dictation inserted");
    speak_holding({ALT_RIGHT});
    ASSERT_TRUE(field_becomes("Hello.")) << "the field holds \"" << session->target().text() << "\"\n"
                                         << session->log_text();
    // The dictation is over once the application is idle again and has logged it (after its
    // delivery and the statistics' save). Nothing else can deliver after that: the second launch
    // has ended (its status was read) and only this application records.
    ASSERT_TRUE(eventually(
        [&] { return session->log_count("dictation inserted") == inserted + 1 && tray_status().ends_with("Idle"); },
        10s))
        << session->log_text();
    EXPECT_EQ(session->target().text(), "Hello.");
    EXPECT_EQ(dictations(), before + 1);
    EXPECT_EQ(session->log_count("dictation inserted"), inserted + 1);

    // Closed as a window manager closes it, the window hides; the application runs on.
    run({CORVANE_X_CLIPBOARD_PEER, "close", "Corvane"});
    EXPECT_TRUE(eventually([] { return !settings_window_visible(); }, 10s));
    EXPECT_TRUE(session->app().running());
}

// What the settings window shows and saves is tested against its page in the real shell
// (platform_linux_settings_page_test); here the tray opens it in the running application.
TEST_F(Desktop, TheTraysSettingsItemOpensTheSettingsWindow) {
    const auto settings_window_shown = [] {
        try {
            return !run({"xdotool", "search", "--onlyvisible", "--name", "^Corvane$"}).empty();
        } catch (const std::exception&) {
            return false;  // xdotool fails when no window matches
        }
    };
    ASSERT_FALSE(settings_window_shown()) << "the settings window was open before the click";
    click_tray("Settings");
    EXPECT_TRUE(eventually(settings_window_shown, 15s));
    session->screenshot("settings-open");
}

TEST_F(Desktop, QuittingFromTheTrayEndsCleanlyAndLeavesTheClipboardToTheManager) {
    // Corvane holds the clipboard since it gave it back after the last dictation; a clipboard
    // manager runs.
    const std::string held = clipboard();
    ASSERT_FALSE(held.empty());
    const fs::path manager_out = session->work_file("clipboard-manager.out");
    Process manager({{CORVANE_X_CLIPBOARD_PEER, "manager"}, {}, manager_out});
    ASSERT_TRUE(eventually([&] { return read_file(manager_out).starts_with("ready\n"); }, 10s));

    click_tray("Quit Corvane");
    const auto status = session->app().wait_for(15s);
    ASSERT_TRUE(status) << "the application did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_NE(read_file(manager_out).find("\nsaved UTF8_STRING "), std::string::npos) << read_file(manager_out);
    EXPECT_EQ(clipboard(), held);
    const fs::path pending = session->data_dir() / "crashes" / "pending";
    EXPECT_TRUE(!fs::exists(pending) || fs::is_empty(pending));
}

}  // namespace
}  // namespace corvane::e2e
