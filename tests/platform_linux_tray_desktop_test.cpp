// The AppIndicator tray's menu and icon file, and the GIO opener, for real under Xvfb. GTK runs
// on the test's own thread here: nothing needs a running main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "assets.h"
#include "fakes/scratch_dir.h"
#include "platform/linux/appindicator_tray.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/process_environment.h"

namespace corvane::platform::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies the embedded tray icon into a vector of its own. TraySpec::icon_png is assigned from it,
// and the icon test compares the written file against it byte for byte.
std::vector<std::uint8_t> tray_png() {
    const auto bytes = assets::tray_icon_png();
    return {bytes.begin(), bytes.end()};
}

// Builds the menu that every tray test uses: a status line, a separator, a Language submenu, a
// Translate check item, Settings, a second separator and Quit. As the later checks show, the
// fourth field of MenuItemSpec is whether the item can be clicked (status has false and is
// expected insensitive). The fifth is its checked state (lang:en has true and starts checked).
TraySpec tray_spec() {
    TraySpec spec;
    spec.id = "corvane-tray";
    spec.icon_png = tray_png();
    spec.icon_is_template = true;
    spec.tooltip = "Corvane";
    using K = MenuItemSpec::Kind;
    // The submenu gets an empty id and no children at first; its two check items are filled in on
    // the next line.
    MenuItemSpec language{K::Submenu, "", "Language", true, false, {}};
    language.children = {{K::Check, "lang:en", "English", true, true, {}},
                         {K::Check, "lang:de", "German", true, false, {}}};
    spec.menu = {{K::Item, "status", "Corvane — starting…", false, false, {}},
                 {K::Separator, "", "", true, false, {}},
                 language,
                 {K::Check, "translate", "Translate to English", true, false, {}},
                 {K::Item, "settings", "Settings…", true, false, {}},
                 {K::Separator, "", "", true, false, {}},
                 {K::Item, "quit", "Quit Corvane", true, false, {}}};
    return spec;
}

// Reads GTK's active flag of the item registered under `id`. The cast assumes that id names a
// check item, so use it only for Check entries.
bool checked(AppIndicatorTray& tray, const std::string& id) {
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(tray.item(id))) != 0;
}

// Fixture for the tray tests. Each test gets GTK and a runtime folder of its own.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gtk_init_check returns false when no X display can be opened. The ASSERT then ends the
        // test with that message instead of crashing later inside GTK.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display";
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    // A fresh scratch folder per test, so a folder made private or blocked in one test does not
    // leak into the next.
    testing::ScratchDir runtime_;
};

TEST_F(TrayTest, MenuReportsClicksButNeverTheProgramsOwnChanges) {
    std::vector<std::string> clicks;
    // The callback records every id the tray reports as clicked. The expectations below compare
    // this list after clicks and after the program's own updates.
    auto built = AppIndicatorTray::build(tray_spec(), [&](const std::string& id) { clicks.push_back(id); });
    ASSERT_TRUE(built) << built.error().chain();
    AppIndicatorTray& tray = **built;

    EXPECT_STREQ(gtk_menu_item_get_label(tray.item("status")), "Corvane — starting…");
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(tray.item("status"))));
    EXPECT_TRUE(checked(tray, "lang:en"));
    EXPECT_FALSE(checked(tray, "translate"));

    // What a click does: the item activates (a check item toggles itself first).
    gtk_menu_item_activate(tray.item("settings"));
    // Activating a check item flips its own state before the tray reports it. That is why
    // translate reads as checked afterwards with no update call.
    gtk_menu_item_activate(tray.item("translate"));
    gtk_menu_item_activate(tray.item("lang:de"));
    // Clicks are reported in the order they happened, and the submenu's child is reported by its
    // own id.
    EXPECT_EQ(clicks, (std::vector<std::string>{"settings", "translate", "lang:de"}));
    EXPECT_TRUE(checked(tray, "translate"));

    clicks.clear();
    // Each update entry is id, label, checked, enabled, and nullopt leaves that part as it was.
    // For example, {"lang:en", nullopt, true, false} keeps the label, sets it checked and makes it
    // unclickable, which the next checks read back.
    auto updated = tray.update({{"translate", std::nullopt, false, std::nullopt},
                                {"lang:de", std::nullopt, false, std::nullopt},
                                {"lang:en", std::nullopt, true, false},
                                {"status", "Whisper small [de] — Paused", std::nullopt, std::nullopt}});
    ASSERT_TRUE(updated) << updated.error().chain();
    // Changes made through update must not come back through the click callback, or the program
    // would react to its own changes as if the user had clicked.
    EXPECT_TRUE(clicks.empty());
    EXPECT_FALSE(checked(tray, "translate"));
    EXPECT_FALSE(checked(tray, "lang:de"));
    EXPECT_TRUE(checked(tray, "lang:en"));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(tray.item("lang:en"))));
    EXPECT_STREQ(gtk_menu_item_get_label(tray.item("status")), "Whisper small [de] — Paused");

    // An unknown id is reported; the other changes still apply.
    auto partial =
        tray.update({{"nope", "x", std::nullopt, std::nullopt}, {"translate", std::nullopt, true, std::nullopt}});
    // The unknown id makes the whole update fail, yet the translate change in the same call has
    // already been applied.
    EXPECT_FALSE(partial);
    EXPECT_TRUE(checked(tray, "translate"));
    EXPECT_TRUE(clicks.empty());
}

TEST_F(TrayTest, IconIsWrittenToAPrivateRuntimeFolder) {
    auto built = AppIndicatorTray::build(tray_spec(), [](const std::string&) {});
    ASSERT_TRUE(built) << built.error().chain();
    const fs::path icon = (*built)->icon_file();
    // The file is named after the spec's id inside a "corvane" folder under XDG_RUNTIME_DIR: here,
    // runtime_/corvane/corvane-tray.png.
    EXPECT_EQ(icon, runtime_.path() / "corvane" / "corvane-tray.png");
    const auto png = tray_png();
    EXPECT_EQ(testing::ScratchDir::read(icon).value(), std::string(png.begin(), png.end()));
    struct stat st {};
    ASSERT_EQ(::stat(icon.parent_path().c_str(), &st), 0);
    // Only the permission bits are compared: the folder must be readable, writable and searchable
    // by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder left with wider rights is made private again.
    ASSERT_EQ(::chmod(icon.parent_path().c_str(), 0755), 0);
    ASSERT_TRUE(icon_folder());
    ASSERT_EQ(::stat(icon.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without XDG_RUNTIME_DIR the runtime folder is ~/.cache, which a fresh account may lack: the
// icon's folder is made with its missing parents rather than ending start-up.
TEST_F(TrayTest, IconFolderIsMadeWithItsMissingParents) {
    // Three levels under the scratch folder that do not exist yet, standing in for a fresh home
    // without ~/.cache.
    const fs::path cache = runtime_.path() / "home" / "fresh" / ".cache";
    auto folder = icon_folder_in(cache);
    ASSERT_TRUE(folder) << folder.error().chain();
    EXPECT_EQ(*folder, cache / "corvane");
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A plain file named "blocked" makes creating blocked/.cache/corvane impossible. The error
    // chain must then say "cannot create" rather than succeed or crash.
    runtime_.write("blocked", "a file where a folder must be");
    auto blocked = icon_folder_in(runtime_.path() / "blocked" / ".cache");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().chain().find("cannot create"), std::string::npos) << blocked.error().chain();
}

TEST_F(TrayTest, RefusesWhatIsNotOurs) {
    // Something other than our own folder in the way: a file, or a link to elsewhere.
    runtime_.write("corvane", "a file");
    EXPECT_FALSE(icon_folder());
    EXPECT_FALSE(AppIndicatorTray::build(tray_spec(), [](const std::string&) {}));
    fs::remove(runtime_ / "corvane");
    fs::create_directory(runtime_ / "elsewhere");
    // The folder name now points elsewhere through a symbolic link. It counts as not ours even
    // though its target is a real folder.
    fs::create_directory_symlink(runtime_ / "elsewhere", runtime_ / "corvane");
    EXPECT_FALSE(icon_folder());
    fs::remove(runtime_ / "corvane");

    auto bad_png = tray_spec();
    // Bytes that are not a readable icon: building the tray must fail at the icon rather than show
    // a broken one.
    bad_png.icon_png = {0x89, 'P', 'N', 'G', 0, 1, 2};
    EXPECT_FALSE(AppIndicatorTray::build(bad_png, [](const std::string&) {}));
    auto repeated = tray_spec();
    // A second item with the id "quit" must fail the build with this exact outer message, since
    // ids are how clicks and updates find items.
    repeated.menu.push_back({MenuItemSpec::Kind::Item, "quit", "Quit again", true, false, {}});
    auto refused = AppIndicatorTray::build(repeated, [](const std::string&) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outer(), "the menu id \"quit\" repeats");
}

// The opener with a scratch desktop whose only handler records the URL it is given (opened.txt)
// and two settings of its environment (environment.txt). One desktop for the whole suite: GIO
// reads the XDG folders once per process.
class OpenerTest : public ::testing::Test {
protected:
    // Runs once for the suite. Writes a handler script that appends each argument as one line to
    // opened.txt, then appends one "own|launcher" line of the two settings, with "unset" for a
    // missing one. It registers the script as the default for the http, https, mailto, tel and
    // file schemes and for folders, and points the XDG variables at the scratch tree.
    static void SetUpTestSuite() {
        scratch_ = new testing::ScratchDir;
        const auto handler =
            scratch_->write("bin/record-url", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                                  (*scratch_ / "opened.txt").string() +
                                                  "'; done\nprintf '%s|%s\\n' \"${CORVANE_OWN_SETTING-unset}\" "
                                                  "\"${CORVANE_LAUNCHER_SETTING-unset}\" >> '" +
                                                  (*scratch_ / "environment.txt").string() + "'\n");
        // owner_all gives the owner read, write and execute, so GIO can run the script.
        fs::permissions(handler, fs::perms::owner_all);
        const std::string desktop_entry =
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + handler.string() +
            " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
            "x-scheme-handler/mailto;x-scheme-handler/tel;x-scheme-handler/file;inode/directory;\n";
        scratch_->write("data/applications/recorder.desktop", desktop_entry);
        scratch_->write(
            "config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/http=recorder.desktop\n"
            "x-scheme-handler/mailto=recorder.desktop\nx-scheme-handler/tel=recorder.desktop\n"
            "x-scheme-handler/file=recorder.desktop\ninode/directory=recorder.desktop\n");
        // The empty folder stands in for the system-wide XDG folders, so no handler installed on
        // the machine can be chosen instead of the recorder. It is also the folder the folder test
        // opens.
        fs::create_directories(*scratch_ / "empty");
        ::setenv("XDG_DATA_HOME", (*scratch_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*scratch_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (*scratch_ / "empty").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (*scratch_ / "empty").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    // Removes both record files before each test, so the line counts below start from zero.
    void SetUp() override {
        fs::remove(*scratch_ / "opened.txt");
        fs::remove(*scratch_ / "environment.txt");
    }

    // The lines the handler recorded in `file` once `count` have arrived (or what is there after 10 s).
    static std::vector<std::string> recorded(std::size_t count, const char* file = "opened.txt") {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::vector<std::string> lines;
        do {
            lines.clear();
            std::istringstream in(testing::ScratchDir::read(*scratch_ / file).value_or(""));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return lines;
    }

    static inline testing::ScratchDir* scratch_ = nullptr;
};

TEST_F(OpenerTest, OpensTheFourSchemesAsOneArgumentAndRefusesTheRest) {
    // A URL holding spaces, a command substitution and backquotes. If it ever reached a shell, the
    // `touch` would create the "pwned" file.
    const std::string tricky = "https://example.com/a b?q=$(touch " + (*scratch_ / "pwned").string() + ")&x=`id`;";
    for (const std::string& url : {tricky, std::string("mailto:hello@corvane.app"), std::string("tel:+4930123"),
                                   std::string("HTTP://example.com/")}) {
        auto opened = desktop::open_url(url);
        EXPECT_TRUE(opened) << url << ": " << (opened ? "" : opened.error().chain());
    }
    const auto lines = recorded(4);
    ASSERT_EQ(lines.size(), 4u);
    // The command substitution arrives as literal text in the first line: the URL was passed as a
    // single argument, not run.
    EXPECT_NE(lines[0].find("$(touch"), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(*scratch_ / "pwned"));

    // Every one of these must be refused before any handler runs, the empty string included, and
    // file URLs are refused even though a handler for them is registered.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,<b>x</b>", "/etc/passwd",
                            "ftp://example.com/", ""}) {
        auto refused = desktop::open_url(url);
        ASSERT_FALSE(refused) << url;
        EXPECT_NE(refused.error().outer().find("refused"), std::string::npos);
    }
    // Gives a wrongly launched handler time to write a line before the count is taken again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorded(4).size(), 4u) << "a refused URL reached the handler";

    // open_folder rejects a path that does not exist and a path that is a file; only a real folder
    // is opened.
    EXPECT_FALSE(desktop::open_folder(*scratch_ / "no-such-folder"));
    EXPECT_FALSE(desktop::open_folder(*scratch_ / "opened.txt"));
    ASSERT_TRUE(desktop::open_folder(*scratch_ / "empty"));
    const auto after = recorded(5);
    ASSERT_EQ(after.size(), 5u);
    // GIO may pass the folder as a file URI or as a plain path, so only the ending of the line is
    // compared.
    EXPECT_TRUE(after[4].ends_with((*scratch_ / "empty").string()))
        << after[4];  // GIO may hand a local URI over as a path
}

// What the program set in its environment for its own processes stays out of an application it
// opens; what whoever started the program set is passed on as usual.
TEST_F(OpenerTest, AnOpenedApplicationInheritsOnlyTheLaunchersSettings) {
    ::setenv("CORVANE_LAUNCHER_SETTING", "theirs", 1);
    // For the launcher's variable the process keeps the launcher's value; for a new variable it
    // takes "ours". The next two checks read both back.
    process_environment::set_for_own_processes("CORVANE_LAUNCHER_SETTING", "ours");
    process_environment::set_for_own_processes("CORVANE_OWN_SETTING", "ours");
    EXPECT_STREQ(::getenv("CORVANE_LAUNCHER_SETTING"), "theirs");
    EXPECT_STREQ(::getenv("CORVANE_OWN_SETTING"), "ours");

    ASSERT_TRUE(desktop::open_url("https://example.com/"));
    const auto lines = recorded(1, "environment.txt");
    ::unsetenv("CORVANE_OWN_SETTING");
    ::unsetenv("CORVANE_LAUNCHER_SETTING");
    ASSERT_EQ(lines.size(), 1u);
    // "unset|theirs": the program's own setting stayed out of the opened application, while the
    // launcher's value was passed on.
    EXPECT_EQ(lines[0], "unset|theirs");
}

}  // namespace
}  // namespace corvane::platform::gtk
