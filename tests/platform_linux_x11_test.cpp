// The X11 desktop layer against a real X server (a private Xvfb per test program): the key tap
// through the listener, key synthesis, the clipboard, the frontmost application, and text
// delivery into a GTK window.
#include <gtest/gtest.h>

#include "fakes/fake_main_loop.h"
#include "fakes/log_capture.h"
#include "inject.h"
#include "listener.h"
#include "permissions.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_key_tap.h"
#include "platform/linux/x11_services.h"
#include "platform/linux/xtest_synth.h"
#include "support/gtk_target.h"
#include "support/x_delivery.h"
#include "support/x_session.h"
#include "support/x_target_session.h"

#include <fmt/ranges.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <filesystem>

namespace corvane::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;
using hotkey::HotkeyEvent;
using Events = std::vector<HotkeyEvent>;

// One X server and one target window for the whole program. Our X error handlers go in as
// start-up puts them: once GDK has its display, on GDK's own thread, before any of our threads
// opens a display. From another thread it races GDK's error traps, which save the process-wide
// handler and put the saved one back, dropping ours.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new testing::XTargetEnvironment([](testing::XTargetSession& session) {
        session.target->call([] {
            install_error_handlers();
            return 0;
        });
    }));

testing::XTargetSession& session() { return testing::XTargetEnvironment::session(); }
const std::string& display() { return testing::XTargetEnvironment::display(); }

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(testing::run_program(argv, display()).has_value());
}

std::optional<std::string> xclip_out(const std::string& target) {
    return testing::run_program({"xclip", "-selection", "clipboard", "-o", "-t", target}, display());
}

// Saves what the screen shows when CORVANE_SCREENSHOTS names a folder (for a person to look at).
void screenshot(const std::string& name) {
    const char* folder = std::getenv("CORVANE_SCREENSHOTS");
    if (folder == nullptr) return;
    std::filesystem::create_directories(folder);
    (void)testing::run_program({"import", "-window", "root", std::string(folder) + "/" + name + ".png"}, display());
}

// Presses and releases right Alt on `display` until the listener on `receiver` reports it, so
// that the tap is known to be listening; then drops what the probing produced.
bool wait_listening(util::Receiver<HotkeyEvent>& receiver, const std::string& on_display) {
    HotkeyEvent event{};
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!testing::run_program({"xdotool", "keydown", "108", "keyup", "108"}, on_display)) return false;
        if (receiver.recv_timeout(100ms, event) == util::RecvStatus::Value) {
            while (receiver.recv_timeout(300ms, event) == util::RecvStatus::Value) {}
            return true;
        }
    }
    return false;
}

// The listener on a real key tap, with the default chords, listening once constructed.
struct Listening {
    Listening() {
        auto [tx, rx] = util::channel<HotkeyEvent>();
        receiver.emplace(std::move(rx));
        listener::start(tap, tracker, std::move(tx));
        EXPECT_TRUE(wait_listening(*receiver, display()));
    }
    // Stops the tap and waits until the hotkey thread is gone, so that nothing of it outlives
    // the test (or runs while the process exits).
    ~Listening() {
        tap->stop();
        receiver.reset();
        EXPECT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 10s));
    }

    // `count` events (each may take a while on a busy machine), then nothing more for 300 ms.
    Events collect(std::size_t count) {
        Events out;
        HotkeyEvent event{};
        while (out.size() < count && receiver->recv_timeout(5s, event) == util::RecvStatus::Value) out.push_back(event);
        while (receiver->recv_timeout(300ms, event) == util::RecvStatus::Value) out.push_back(event);
        return out;
    }

    std::shared_ptr<X11KeyTap> tap = std::make_shared<X11KeyTap>();
    hotkey::SharedTracker tracker = std::make_shared<util::Guarded<hotkey::KeyTracker>>(
        std::in_place, "AltRight", "ControlLeft+AltLeft+Space", "AltRight+ShiftRight");
    std::optional<util::Receiver<HotkeyEvent>> receiver;
};

TEST(X11KeyTap, ChordsHeldAnywhereReachThePipelineChannel) {
    Listening listening;
    struct Case {
        const char* name;
        std::vector<std::string> keys;  // xdotool arguments, keys by raw keycode
        Events expected;
    };
    const Case cases[] = {
        {"push-to-talk", {"keydown", "108", "keyup", "108"}, {HotkeyEvent::PttPressed, HotkeyEvent::PttReleased}},
        {"command chord over push-to-talk",
         {"keydown", "108", "keydown", "62", "keyup", "62", "keyup", "108"},
         {HotkeyEvent::PttPressed, HotkeyEvent::CommandPressed, HotkeyEvent::PttReleased, HotkeyEvent::CommandReleased,
          HotkeyEvent::PttPressed, HotkeyEvent::PttReleased}},
        {"toggle chord",
         {"keydown", "37", "keydown", "64", "keydown", "65", "keyup", "65", "keyup", "64", "keyup", "37"},
         {HotkeyEvent::TogglePressed}},
        {"a letter", {"keydown", "38", "sleep", "0.7", "keyup", "38"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdotool(c.keys);
        EXPECT_EQ(listening.collect(c.expected.size()), c.expected);
    }
}

// The log says when the hotkeys start to work, so a user can tell a listener that never
// started from chords that do not match.
TEST(X11KeyTap, LogsOneLineWhenItStartsListening) {
    testing::LogCapture logs;
    { Listening listening; }
    const std::string line = "XInput2 key listener running on display " + display();
    EXPECT_TRUE(logs.has("INFO", "corvane_lib::listener", line)) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    EXPECT_EQ(logs.count_containing("key listener running"), 1u);
}

TEST(X11KeyTap, ListensWithoutTakingKeysFromTheFocusedWindow) {
    auto& target = *session().target;
    target.clear_texts();
    ASSERT_TRUE(target.focus(GTK_WIDGET(target.entry())));
    Listening listening;
    xdotool({"key", "43", "key", "26", "key", "46", "key", "46", "key", "32"});  // h e l l o
    xdotool({"keydown", "108", "keyup", "108"});
    EXPECT_EQ(listening.collect(2), (Events{HotkeyEvent::PttPressed, HotkeyEvent::PttReleased}));
    EXPECT_TRUE(testing::eventually([&] { return target.entry_text() == "hello"; })) << target.entry_text();
}

TEST(X11KeyTap, LostServerEndsTheListenerWhichCanStartAgain) {
    testing::LogCapture logs("error");
    {
        testing::XServer doomed;
        ASSERT_TRUE(doomed.running());
        auto tap = std::make_shared<X11KeyTap>(doomed.display());
        auto [tx, rx] = util::channel<HotkeyEvent>();
        listener::start(tap, std::make_shared<util::Guarded<hotkey::KeyTracker>>(std::in_place, "AltRight", "", ""),
                        std::move(tx));
        ASSERT_TRUE(wait_listening(rx, doomed.display()));
        doomed.kill();
        HotkeyEvent event{};
        EXPECT_EQ(rx.recv_timeout(10s, event), util::RecvStatus::Disconnected);
        EXPECT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 10s));
    }
    EXPECT_TRUE(logs.has("ERROR", "corvane_lib::listener",
                         "global hotkey listener failed: lost the connection to the X server"));

    // A display no server listens on. (Not one of a server stopped here: another test program's
    // server, started meanwhile, may take its number.)
    const std::string gone = ":32767";
    X11KeyTap unreachable(gone);
    auto failed = unreachable.run([](const KeyEvent&) {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().outer(), "cannot open X display " + gone);

    Listening again;
    xdotool({"keydown", "108", "keyup", "108"});
    EXPECT_EQ(again.collect(2), (Events{HotkeyEvent::PttPressed, HotkeyEvent::PttReleased}));
}

using Delivery = testing::XDelivery;

TEST(X11Delivery, PasteLandsInTheEntryAndTheClipboardComesBack) {
    auto& target = *session().target;
    target.clear_texts();
    ASSERT_TRUE(target.focus(GTK_WIDGET(target.entry())));
    const std::string html = "<p>the user's <b>own</b> copy</p>";
    target.own_clipboard({{"text/html", html}, {"UTF8_STRING", "the user's own copy"}});
    Delivery delivery;
    testing::LogCapture logs("warn");

    const std::string text = "h\xC3\xA9llo w\xC3\xB6rld \xE6\x97\xA5\xE6\x9C\xAC";  // héllo wörld 日本
    ASSERT_TRUE(delivery.injector->inject_text(text, false).ok());
    EXPECT_TRUE(testing::eventually([&] { return target.entry_text() == text; })) << target.entry_text();
    screenshot("x11_paste_into_entry");
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();  // pasted, not typed as a fallback
    EXPECT_EQ(xclip_out("text/html"), html);
    EXPECT_EQ(xclip_out("UTF8_STRING"), "the user's own copy");
}

TEST(X11Delivery, KeystrokesTypeLinesIntoATextView) {
    auto& target = *session().target;
    target.clear_texts();
    ASSERT_TRUE(target.focus(GTK_WIDGET(target.text_view())));
    Delivery delivery;
    // Letters with Shift, punctuation, and characters no key of the layout has.
    const std::string text =
        "First line, typed!\n\nSecond: \xC3\xBCn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE2\x9C\x93 (ok)";
    ASSERT_TRUE(delivery.injector->inject_text(text, true).ok());
    EXPECT_TRUE(testing::eventually([&] { return target.text_view_text() == text; })) << target.text_view_text();
    screenshot("x11_typed_into_text_view");
}

TEST(X11Delivery, SelectionIsReadByCopyAndTheClipboardRestored) {
    auto& target = *session().target;
    target.clear_texts();
    ASSERT_TRUE(target.focus(GTK_WIDGET(target.entry())));
    target.call([&] {
        gtk_entry_set_text(target.entry(), "please select me now");
        gtk_editable_select_region(GTK_EDITABLE(target.entry()), 7, 16);
        return 0;
    });
    target.own_clipboard({{"UTF8_STRING", "kept"}});
    Delivery delivery;
    auto selected = delivery.injector->read_selection();
    ASSERT_TRUE(selected.ok()) << selected.error().chain();
    EXPECT_EQ(*selected, "select me");
    EXPECT_EQ(xclip_out("UTF8_STRING"), "kept");

    target.call([&] {
        gtk_editable_select_region(GTK_EDITABLE(target.entry()), 0, 0);
        return 0;
    });
    auto nothing = delivery.injector->read_selection();
    ASSERT_TRUE(nothing.ok());
    EXPECT_EQ(*nothing, "");
    EXPECT_EQ(xclip_out("UTF8_STRING"), "kept");
}

TEST(X11Clipboard, OffersAndReadsEveryKindAcrossPrograms) {
    auto started = X11Clipboard::start();
    ASSERT_TRUE(started.ok());
    X11Clipboard& clipboard = **started;

    ASSERT_TRUE(clipboard.write_html("<i>x</i>", "x").ok());
    EXPECT_EQ(xclip_out("text/html"), "<i>x</i>");
    EXPECT_EQ(xclip_out("UTF8_STRING"), "x");

    // A PNG larger than GTK hands over in one piece: it comes in increments (INCR).
    std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x01\x40\0\0\0\xF0", 24);
    png += std::string(600 * 1024, '\x5A');
    ASSERT_TRUE(clipboard.write_image(ClipboardImage{320, 240, png}).ok());
    EXPECT_EQ(xclip_out("image/png"), png);

    const std::uint64_t changes = clipboard.foreign_changes();
    session().target->own_clipboard({{"image/png", png}});
    EXPECT_TRUE(testing::eventually([&] { return clipboard.foreign_changes() > changes; }));
    EXPECT_EQ(clipboard.read_image(), (ClipboardImage{320, 240, png}));
    EXPECT_EQ(clipboard.read_text(), std::nullopt);

    ASSERT_TRUE(clipboard.clear().ok());
    EXPECT_EQ(clipboard.read_text(), std::nullopt);
    EXPECT_EQ(clipboard.read_image(), std::nullopt);
}

TEST(X11Desktop, FrontmostApplicationAndCapabilities) {
    auto& target = *session().target;
    ASSERT_TRUE(target.focus(GTK_WIDGET(target.entry())));
    X11Desktop desktop;
    EXPECT_EQ(desktop.frontmost_app_id(), "Corvane-target");
    target.call([] {
        Display* xdisplay = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        XDeleteProperty(xdisplay, DefaultRootWindow(xdisplay), XInternAtom(xdisplay, "_NET_ACTIVE_WINDOW", False));
        XSync(xdisplay, False);
        return 0;
    });
    EXPECT_EQ(desktop.frontmost_app_id(), std::nullopt);

    auto status = permissions::status(desktop);
    EXPECT_EQ(status.to_json().dump(),
              R"({"microphone":"not_required","accessibility":"granted","input_monitoring":"granted","ready":true})");
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    status = permissions::status(desktop);
    setenv("XDG_SESSION_TYPE", "x11", 1);
    EXPECT_EQ(status.input_monitoring, permissions::PermissionState::Denied);
    EXPECT_FALSE(status.ready);
    EXPECT_NE(status.input_monitoring_detail.find("Wayland"), std::string::npos);
}

}  // namespace
}  // namespace corvane::platform::linux_x11
