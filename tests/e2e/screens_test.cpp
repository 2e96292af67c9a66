// What a person sees at the moments a new user meets first: the settings window of a first run
// with no model on the machine, the indicator after a dictation that could not be transcribed, and
// the Permissions page explaining a denial. The real `corvane` runs under this program's own X
// server with its own sound server and session bus; the test checks from outside what it can (the
// windows on the screen, the log) and saves a screenshot of each moment for a person to look at,
// in the folder CORVANE_SCREENSHOTS names (else the work folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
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

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where a window lies on the screen.
Rect window_rect(const std::string& id) {
    Rect rect;
    std::istringstream lines(run({"xdotool", "getwindowgeometry", "--shell", id}));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::stoi(line.substr(eq + 1));
        if (key == "X") rect.x = value;
        if (key == "Y") rect.y = value;
        if (key == "WIDTH") rect.width = value;
        if (key == "HEIGHT") rect.height = value;
    }
    return rect;
}

// The whole screen as raw RGB (a PNG would carry times and differ at every grab).
struct Screen {
    int width = 0, height = 0;
    std::string rgb;

    // The pixels inside `rect` (clipped to the screen), row after row.
    std::string inside(const Rect& rect) const {
        std::string out;
        for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.height, height); ++y) {
            const int left = std::max(rect.x, 0), right = std::min(rect.x + rect.width, width);
            if (right > left)
                out.append(rgb, static_cast<std::size_t>((y * width + left) * 3),
                           static_cast<std::size_t>((right - left) * 3));
        }
        return out;
    }
};

Screen grab_screen(const fs::path& raw) {
    Screen screen;
    std::istringstream size(run({"xdotool", "getdisplaygeometry"}));
    size >> screen.width >> screen.height;
    run({"import", "-window", "root", "-depth", "8", "rgb:" + raw.string()});
    screen.rgb = read_file(raw);
    return screen;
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

// Saves the screen as `png` once the window titled `title` shows a drawn page that has not
// changed since the grab before; false when that did not happen within `timeout`. Drawn means at
// least `min_colours` colours inside the window: a page not drawn yet is one flat colour, the
// settings window's "Loading…" about a hundred, a settings page well over a thousand. The picture
// saved is the grab that was checked.
bool save_when_drawn(const std::string& title, std::size_t min_colours, const fs::path& raw, const fs::path& png,
                     std::chrono::milliseconds timeout) {
    std::string last;
    const bool drawn = eventually(
        [&] {
            const auto id = shown_window(title);
            if (!id) return false;
            const Rect rect = window_rect(*id);
            const Screen screen = grab_screen(raw);
            std::string now = screen.inside(rect);
            const bool done = colours(now) >= min_colours && now == last;
            last = std::move(now);
            if (done) {
                run({"convert", "-size", std::to_string(screen.width) + "x" + std::to_string(screen.height), "-depth",
                     "8", "rgb:" + raw.string(), png.string()});
            }
            return done;
        },
        timeout);
    return drawn;
}

// One person's desktop with Corvane started in it: a scratch home whose data folder holds what the
// test put there (nothing, on a first run), a sound server whose microphone is a pipe, and a
// session bus for the tray.
class Desktop {
public:
    // Without `sound_server` the session names a sound server that is not there.
    Desktop(const std::string& name, const std::optional<std::string>& settings_json, Env env,
            const std::function<void(const fs::path& data_dir)>& prepare = {}, bool sound_server = true)
        : dir_(fresh_short_folder(work_root() / name)) {
        fs::create_directories(dir_ / "home");
        fs::create_directories(data_dir());
        if (settings_json) std::ofstream(data_dir() / "settings.json") << *settings_json;
        if (prepare) prepare(data_dir());
        bus_ = std::make_unique<SessionBus>(dir_ / "bus");
        if (sound_server) {
            sound_ = std::make_unique<SoundServer>(dir_ / "sound");
            for (auto& [key, value] : sound_->client_env()) env[key] = value;
        } else {
            fs::create_directories(dir_ / "run");
            env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
            env["PULSE_SERVER"] = "unix:" + (dir_ / "run" / "pulse" / "native").string();
        }
        env["HOME"] = (dir_ / "home").string();
        env["XDG_DATA_HOME"] = (dir_ / "data").string();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
        env["CORVANE_LOG"] = "info";
        env_ = env;
        app_ = std::make_unique<Process>(Process::Options{{CORVANE_EXECUTABLE}, env, dir_ / "corvane.out"});
    }

    // Starts Corvane a second time in the same session, which asks the running one for its
    // settings window and ends.
    void launch_again() {
        Process second(Process::Options{{CORVANE_EXECUTABLE}, env_, dir_ / "corvane-again.out"});
        EXPECT_TRUE(second.wait_for(30s).has_value());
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

    // The whole screen, once the window titled `title` shows its page, saved as `name`.png; false
    // when it did not within `timeout`.
    bool screenshot(const std::string& name, const std::string& title, std::size_t min_colours,
                    std::chrono::milliseconds timeout = 60s) {
        fs::create_directories(screenshot_folder());
        return save_when_drawn(title, min_colours, dir_ / "screen.rgb", screenshot_folder() / (name + ".png"), timeout);
    }

    std::size_t count(const std::string& text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

private:
    fs::path dir_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<SoundServer> sound_;
    std::unique_ptr<Process> app_;
    Env env_;
};

// An X11 session, whatever the session running the tests is.
Env x11_session() { return {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}}; }

// Dictates by push-to-talk until the indicator is pictured showing the failure the log calls
// `failure`. The indicator shows a failure for 2.5 s; a dictation is tried again when the picture
// missed it (on a busy machine a grab can take long).
void picture_failed_dictation(Desktop& desktop, const std::string& failure, const std::string& picture) {
    bool caught = false;
    for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
        const std::size_t failures = desktop.count(failure);
        key_down(ALT_RIGHT);
        ASSERT_TRUE(eventually([&] { return window_shown("Corvane Indicator"); }, 10s)) << desktop.log();
        desktop.sound().speak(speech_clip(fs::path(CORVANE_FIXTURE_DIR) / "speech.wav"));
        ASSERT_TRUE(eventually([&] { return desktop.sound().idle(); }, 30s));
        key_up(ALT_RIGHT);
        ASSERT_TRUE(eventually([&] { return desktop.count(failure) > failures; }, 30s)) << desktop.log();
        caught = desktop.screenshot(picture, "Corvane Indicator", INDICATOR_COLOURS, 2500ms);
    }
    EXPECT_TRUE(caught) << "the indicator was not seen showing the failure";
}

TEST(Screens, FirstRunWithoutAModelThenADictationThatCannotBeTranscribed) {
    Desktop desktop("first-run", std::nullopt, x11_session());
    ASSERT_TRUE(eventually([&] { return window_shown("Corvane"); }, 60s)) << desktop.log();
    ASSERT_TRUE(eventually([&] { return desktop.logged("key listener running"); }, 30s)) << desktop.log();
    // The default model is not on a new machine: its load fails, and says so.
    ASSERT_TRUE(eventually([&] { return desktop.logged("speech engine large-v3-turbo failed to load"); }, 60s))
        << desktop.log();
    EXPECT_TRUE(desktop.screenshot("first-run", "Corvane", SETTINGS_PAGE_COLOURS)) << "the page was not drawn";

    picture_failed_dictation(desktop, "dictation failed: no ASR model loaded", "indicator-after-failure");
    EXPECT_TRUE(desktop.running());
}

// A model file of the right size whose bytes are not the published ones: the checksum refuses it.
// A dictation's error names the damage instead of asking for a download, and the settings
// window shows the row as damaged.
TEST(Screens, ADamagedModelIsShownAsDamaged) {
    const auto place_damaged_tiny = [](const fs::path& data_dir) {
        fs::create_directories(data_dir / "models");
        std::ofstream(data_dir / "models" / "ggml-tiny.bin", std::ios::binary).put('\0');
        fs::resize_file(data_dir / "models" / "ggml-tiny.bin", 77691713);
    };
    Desktop desktop("damaged-model", std::string(R"({"whisper_model":"tiny"})"), x11_session(), place_damaged_tiny);
    ASSERT_TRUE(eventually([&] { return desktop.logged("key listener running"); }, 60s)) << desktop.log();
    ASSERT_TRUE(eventually([&] { return desktop.logged("model tiny is damaged"); }, 60s)) << desktop.log();

    picture_failed_dictation(desktop, "dictation failed: model tiny is damaged", "indicator-damaged-model");
    EXPECT_FALSE(desktop.logged("dictation failed: no ASR model loaded"));

    // A second launch asks the running Corvane for its settings window.
    desktop.launch_again();
    ASSERT_TRUE(eventually([&] { return window_shown("Corvane"); }, 60s)) << desktop.log();
    EXPECT_TRUE(desktop.screenshot("damaged-model", "Corvane", SETTINGS_PAGE_COLOURS)) << "the page was not drawn";
    EXPECT_TRUE(desktop.running());
}

// No sound server: the log, a dictation's error and the Permissions page's microphone row say so in
// words a Linux user can act on.
TEST(Screens, WithoutASoundServerTheMicrophoneSaysSo) {
    Desktop desktop("no-sound-server", std::nullopt, x11_session(), {}, false);
    ASSERT_TRUE(eventually([&] { return window_shown("Corvane"); }, 60s)) << desktop.log();
    ASSERT_TRUE(eventually([&] { return desktop.logged("is the sound server running?"); }, 30s)) << desktop.log();
    EXPECT_FALSE(desktop.logged("check microphone permission"));
    ASSERT_TRUE(eventually([&] { return desktop.logged("key listener running"); }, 30s)) << desktop.log();
    key_down(ALT_RIGHT);
    key_up(ALT_RIGHT);
    ASSERT_TRUE(eventually([&] { return desktop.logged("dictation failed: "); }, 30s)) << desktop.log();
    EXPECT_TRUE(desktop.logged("is the sound server running?")) << desktop.log();
    EXPECT_FALSE(desktop.logged("microphone is not armed"));
    // The settings window stands centred on the 1280 × 800 screen: its Permissions tab.
    run({"xdotool", "mousemove", "255", "424", "click", "1"});
    EXPECT_TRUE(desktop.screenshot("no-sound-server", "Corvane", SETTINGS_PAGE_COLOURS)) << "the page was not drawn";
    EXPECT_TRUE(desktop.running());
}

TEST(Screens, PermissionsPageSaysWhyAPermissionIsMissing) {
    // Under Wayland an X program hears no global keys: input monitoring is denied with a reason.
    Env wayland = {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", ""}};
    Desktop desktop("permission-denied", std::string("{}"), wayland);
    // Not a first run: the window opens because a permission is missing, on the Permissions page.
    ASSERT_TRUE(eventually([&] { return window_shown("Corvane"); }, 60s)) << desktop.log();
    EXPECT_TRUE(desktop.screenshot("permissions-denied", "Corvane", SETTINGS_PAGE_COLOURS)) << "the page was not drawn";
    EXPECT_TRUE(desktop.running());
}

}  // namespace
}  // namespace corvane::e2e
