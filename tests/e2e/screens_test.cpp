// What a person sees at the moments a new user meets first: the settings window of a first run
// with no model on the machine, the indicator after a dictation that could not be transcribed, and
// the Permissions page explaining a denial. The real `corvane` runs under this program's own X
// server with its own sound server and session bus; the test checks from outside what it can (the
// windows on the screen, the log) and saves a screenshot of each moment for a person to look at,
// in the folder CORVANE_SCREENSHOTS names (else the work folder).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "e2e/harness.h"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int ALT_RIGHT = 108;  // the default push-to-talk key (raw X keycode)
constexpr std::size_t SETTINGS_PAGE_COLOURS = 400;
constexpr std::size_t INDICATOR_COLOURS = 32;  // a message on the pill

fs::path work_root() { return fs::path(E2E_WORK_DIR).parent_path() / "screens-work"; }

fs::path screenshot_folder() {
    const char* named = std::getenv("CORVANE_SCREENSHOTS");
    return named != nullptr && *named != '\0' ? fs::path(named) : work_root();
}

// The id of the shown window titled exactly `title`, if there is one.
std::optional<std::string> shown_window(const std::string& title) {
    try {
        const std::string ids = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        if (ids.empty()) return std::nullopt;
        return ids.substr(0, ids.find('\n'));
    } catch (const std::exception&) {
        return std::nullopt;  // xdotool found no such window
    }
}

bool window_shown(const std::string& title) { return shown_window(title).has_value(); }

// A window's pixels as raw RGB (a PNG would carry times and differ at every grab).
std::string window_pixels(const std::string& id, const fs::path& scratch) {
    run({"import", "-window", id, "-depth", "8", "rgb:" + scratch.string()});
    return read_file(scratch);
}

std::size_t colours(const std::string& rgb) {
    std::set<std::uint32_t> seen;
    for (std::size_t at = 0; at + 2 < rgb.size(); at += 3) {
        seen.insert(static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[at])) << 16 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[at + 1])) << 8 |
                    static_cast<unsigned char>(rgb[at + 2]));
    }
    return seen.size();
}

// True once the window titled `title` shows a drawn page that has stopped changing since the last
// grab. Drawn means at least `min_colours` colours: a page not drawn yet is one flat colour, the
// settings window's "Loading…" about a hundred, a settings page well over a thousand.
bool page_drawn(const std::string& title, std::size_t min_colours, const fs::path& scratch,
                std::chrono::milliseconds timeout) {
    std::string last;
    return eventually(
        [&] {
            const auto id = shown_window(title);
            if (!id) return false;
            std::string now = window_pixels(*id, scratch);
            const bool done = colours(now) >= min_colours && now == last;
            last = std::move(now);
            return done;
        },
        timeout);
}

// One person's desktop with Corvane started in it: a scratch home whose data folder holds what the
// test put there (nothing, on a first run), a sound server whose microphone is a pipe, and a
// session bus for the tray.
class Desktop {
public:
    Desktop(const std::string& name, const std::optional<std::string>& settings_json, Env env)
        : dir_(work_root() / name) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
        fs::create_directories(data_dir());
        if (settings_json) std::ofstream(data_dir() / "settings.json") << *settings_json;
        bus_ = std::make_unique<SessionBus>(dir_ / "bus");
        sound_ = std::make_unique<SoundServer>(dir_ / "sound");
        for (auto& [key, value] : sound_->client_env()) env[key] = value;
        env["HOME"] = (dir_ / "home").string();
        env["XDG_DATA_HOME"] = (dir_ / "data").string();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
        env["CORVANE_LOG"] = "info";
        app_ = std::make_unique<Process>(Process::Options{{CORVANE_EXECUTABLE}, env, dir_ / "corvane.out"});
    }
    ~Desktop() {
        app_.reset();
        sound_.reset();
        bus_.reset();
    }

    fs::path data_dir() const { return dir_ / "data" / "app.corvane.Corvane"; }
    std::string log() const { return read_file(data_dir() / "corvane.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    SoundServer& sound() { return *sound_; }
    bool running() { return app_->running(); }

    // The whole screen, once the window titled `title` shows its page, saved as `name`.png.
    void screenshot(const std::string& name, const std::string& title, std::size_t min_colours,
                    std::chrono::milliseconds timeout = 60s) {
        EXPECT_TRUE(page_drawn(title, min_colours, dir_ / "window.rgb", timeout))
            << title << " was not drawn for " << name;
        fs::create_directories(screenshot_folder());
        e2e::screenshot(screenshot_folder() / (name + ".png"));
    }

private:
    fs::path dir_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<SoundServer> sound_;
    std::unique_ptr<Process> app_;
};

// An X11 session, whatever the session running the tests is.
Env x11_session() { return {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}}; }

TEST(Screens, FirstRunWithoutAModelThenADictationThatCannotBeTranscribed) {
    Desktop desktop("first-run", std::nullopt, x11_session());
    ASSERT_TRUE(eventually([&] { return window_shown("Corvane"); }, 60s)) << desktop.log();
    ASSERT_TRUE(eventually([&] { return desktop.logged("key listener running"); }, 30s)) << desktop.log();
    // The default model is not on a new machine: its load fails, and says so.
    ASSERT_TRUE(eventually([&] { return desktop.logged("speech engine large-v3-turbo failed to load"); }, 60s))
        << desktop.log();
    desktop.screenshot("first-run", "Corvane", SETTINGS_PAGE_COLOURS);

    key_down(ALT_RIGHT);
    ASSERT_TRUE(eventually([&] { return window_shown("Corvane Indicator"); }, 10s)) << desktop.log();
    desktop.sound().speak(speech_clip(fs::path(CORVANE_FIXTURE_DIR) / "speech.wav"));
    ASSERT_TRUE(eventually([&] { return desktop.sound().idle(); }, 30s));
    key_up(ALT_RIGHT);
    ASSERT_TRUE(eventually([&] { return desktop.logged("dictation failed: no ASR model loaded"); }, 30s))
        << desktop.log();
    // The indicator shows the failure for 2.5 s: the picture is taken within them.
    desktop.screenshot("indicator-after-failure", "Corvane Indicator", INDICATOR_COLOURS, 2s);
    EXPECT_TRUE(desktop.running());
}

TEST(Screens, PermissionsPageSaysWhyAPermissionIsMissing) {
    // Under Wayland an X program hears no global keys: input monitoring is denied with a reason.
    Env wayland = {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", ""}};
    Desktop desktop("permission-denied", std::string("{}"), wayland);
    // Not a first run: the window opens because a permission is missing, on the Permissions page.
    ASSERT_TRUE(eventually([&] { return window_shown("Corvane"); }, 60s)) << desktop.log();
    desktop.screenshot("permissions-denied", "Corvane", SETTINGS_PAGE_COLOURS);
    EXPECT_TRUE(desktop.running());
}

}  // namespace
}  // namespace corvane::e2e
