// The real `corvane` program started as a user would start it, on a private X server and a
// private session bus, with a scratch home: the first run shows the settings window, the log
// file gets its first line, and "Quit Corvane" in the tray menu (clicked through the menu the
// tray exports on the session bus, as a panel does) ends the program with status 0.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sstream>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crashes/envelope.h"
#include "fakes/scratch_dir.h"
#include "support/child_process.h"
#include "support/x_session.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ChildProcess;
using Read = ChildProcess::Options::Read;

// Starts `argv`, whose first line of standard output is read back (dbus-daemon's address).
std::pair<ChildProcess, std::string> start_and_read_line(const std::vector<std::string>& argv) {
    ChildProcess child({.argv = argv, .read = Read::standard_output});
    std::string line = child.line(20s).value_or("");
    return {std::move(child), line};
}

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ChildProcess child({.argv = argv, .env = env});
    return child.exit_status(60s).value_or(-1);
}

// The standard output of a program that ends with status 0 within 20 s, else none.
std::optional<std::string> output_of(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ChildProcess child({.argv = argv, .env = env, .read = Read::standard_output});
    std::string text = child.output();
    if (child.exit_status(20s) != std::optional<int>(0)) return std::nullopt;
    return text;
}

// A test that waits for an event gives up only when the app has ended, or, so that a hung app
// cannot hold the suite, after this long (far beyond any start on a loaded machine).
constexpr std::chrono::seconds kAtMost{240};

fs::path program() { return fs::path(CORVANE_BINARY_DIR) / "corvane"; }

const char* signal_name(int signal) {
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? name : "?";
}

// What a crash left in `pending`: each report's event, and its minidump as the stack walker reads
// it (module and offset per frame: the program carries no symbols in every build type).
std::string crash_reports(const fs::path& pending) {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pending, ec)) {
        const std::string bytes = testing::ScratchDir::read(entry.path()).value_or("");
        out += "crash report " + entry.path().filename().string() + ":\n";
        auto envelope = crashes::parse_envelope(bytes);
        if (!envelope) {
            out += "  unreadable: " + envelope.error().chain() + "\n";
            continue;
        }
        for (const auto& item : envelope->items) {
            if (item.header.value("type", "") == "event") out += item.payload.substr(0, 4000) + "\n";
            if (item.header.value("attachment_type", "") != "event.minidump") continue;
            const fs::path dump = pending.parent_path() / (entry.path().filename().string() + ".dmp");
            std::ofstream(dump, std::ios::binary) << item.payload;
            FILE* walk = ::popen(
                (std::string(CORVANE_MINIDUMP_TOOLS_DIR) + "/minidump_stackwalk " + dump.string() + " 2>/dev/null")
                    .c_str(),
                "r");
            if (walk == nullptr) continue;
            char buffer[4096];
            while (std::size_t got = std::fread(buffer, 1, sizeof buffer, walk)) out.append(buffer, got);
            ::pclose(walk);
        }
    }
    return out.empty() ? "no crash report in " + pending.string() + "\n" : out;
}

// The real program started with `env` in a scratch home, its standard output and error in files;
// on failure, `account` says everything it left.
class App {
public:
    // `argv` runs the program (by default the program alone; a wrapper must exec it in place).
    App(const testing::ScratchDir& scratch, const std::vector<std::string>& env,
        const std::vector<std::string>& argv = {program().string()})
        : scratch_(scratch), process_(start(scratch, env, argv)), pid_(process_.pid()) {}

    pid_t pid() const { return pid_; }

    bool ended() {
        if (!status_) status_ = process_.exit_status(std::chrono::milliseconds(0));
        return status_.has_value();
    }
    std::optional<int> wait_for_end(std::chrono::milliseconds limit) {
        if (!status_) status_ = process_.exit_status(limit);
        return status_;
    }

    // Polls `condition` every 100 ms until it holds; false as soon as the app has ended.
    template <typename Condition>
    bool until(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + kAtMost;
        while (!condition()) {
            if (ended() || std::chrono::steady_clock::now() >= deadline) return condition();
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    fs::path data_dir() const { return scratch_ / ".local/share/app.corvane.Corvane"; }
    std::string standard_error() const { return testing::ScratchDir::read(scratch_ / "stderr.txt").value_or(""); }

    // How it ended (or that it runs), what it wrote, its log and its crash reports.
    std::string account() {
        std::string out = "the app ";
        if (!ended()) {
            out += "was still running";
        } else if (*status_ > 128) {
            out += fmt::format("was ended by signal {} (SIG{})", *status_ - 128, signal_name(*status_ - 128));
        } else {
            out += fmt::format("ended with status {}", *status_);
        }
        out += "\n--- its standard output:\n" + testing::ScratchDir::read(scratch_ / "stdout.txt").value_or("");
        out += "\n--- its standard error:\n" + standard_error();
        out += "\n--- its log:\n" + testing::ScratchDir::read(data_dir() / "corvane.log").value_or("(none)");
        out += "\n--- " + crash_reports(data_dir() / "crashes" / "pending");
        return out;
    }

private:
    static ChildProcess start(const testing::ScratchDir& scratch, const std::vector<std::string>& env,
                              const std::vector<std::string>& argv) {
        FILE* out = fopen((scratch / "stdout.txt").c_str(), "w");
        FILE* err = fopen((scratch / "stderr.txt").c_str(), "w");
        ChildProcess process({.argv = argv, .env = env, .stdout_fd = fileno(out), .stderr_fd = fileno(err)});
        fclose(out);
        fclose(err);
        return process;
    }

    const testing::ScratchDir& scratch_;
    ChildProcess process_;
    pid_t pid_;
    std::optional<int> status_;
};

// ---- the tray menu as a panel sees it (the dbusmenu interface on the session bus)

std::vector<std::string> child_nodes(GDBusConnection* bus, const std::string& name, const std::string& path) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    std::vector<std::string> out;
    if (reply == nullptr) return out;
    const char* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (node != nullptr) {
        for (GDBusNodeInfo** n = node->nodes; n != nullptr && *n != nullptr; ++n) {
            out.push_back((path == "/" ? "" : path) + "/" + (*n)->path);
        }
        for (GDBusInterfaceInfo** i = node->interfaces; i != nullptr && *i != nullptr; ++i) {
            if (std::string((*i)->name) == "com.canonical.dbusmenu") out.insert(out.begin(), "menu:" + path);
        }
        g_dbus_node_info_unref(node);
    }
    g_variant_unref(reply);
    return out;
}

// The object path of the dbusmenu that `name` exports, found by walking its object tree.
std::optional<std::string> find_menu_path(GDBusConnection* bus, const std::string& name) {
    std::vector<std::string> pending{"/"};
    while (!pending.empty()) {
        const std::string path = pending.back();
        pending.pop_back();
        for (const auto& child : child_nodes(bus, name, path)) {
            if (child.rfind("menu:", 0) == 0) return child.substr(5);
            pending.push_back(child);
        }
    }
    return std::nullopt;
}

// The id of the menu entry labelled `label` in a dbusmenu layout (ia{sv}av), or -1.
int find_item(GVariant* layout, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    int found = -1;
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = find_item(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
}

// The unique bus names of the connections that process `pid` holds.
std::vector<std::string> bus_names_of(GDBusConnection* bus, pid_t pid) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::vector<std::string> out;
    if (names == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const char* name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name)) {
        if (name[0] != ':') continue;
        GVariant* owner = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owner == nullptr) continue;
        guint32 owner_pid = 0;
        g_variant_get(owner, "(u)", &owner_pid);
        g_variant_unref(owner);
        if (static_cast<pid_t>(owner_pid) == pid) out.push_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return out;
}

// Clicks the entry labelled `label` in the tray menu of process `pid`; an error text on failure.
std::string click_tray_item(const std::string& bus_address, pid_t pid, const std::string& label) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) return std::string("bus: ") + error->message;
    std::string problem;
    std::optional<std::string> name;
    std::optional<std::string> menu;
    const auto deadline = std::chrono::steady_clock::now() + kAtMost;
    while (!menu && std::chrono::steady_clock::now() < deadline) {
        for (const auto& candidate : bus_names_of(bus, pid)) {
            menu = find_menu_path(bus, candidate);
            if (menu) {
                name = candidate;
                break;
            }
        }
        if (!menu) std::this_thread::sleep_for(100ms);
    }
    if (!name || !menu) {
        problem = "the program exports no tray menu";
    } else {
        GVariant* layout = g_dbus_connection_call_sync(
            bus, name->c_str(), menu->c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        int id = -1;
        if (layout != nullptr) {
            GVariant* root = g_variant_get_child_value(layout, 1);
            id = find_item(root, label);
            g_variant_unref(root);
            g_variant_unref(layout);
        }
        if (id < 0) {
            problem = "no menu entry labelled " + label;
        } else {
            // As a panel sends it: no answer is awaited (a click on "Quit" may end the program
            // before it could answer); what the click did is seen in the program itself.
            GDBusMessage* click =
                g_dbus_message_new_method_call(name->c_str(), menu->c_str(), "com.canonical.dbusmenu", "Event");
            g_dbus_message_set_body(click, g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
            g_dbus_message_set_flags(click, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
            if (!g_dbus_connection_send_message(bus, click, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr) ||
                !g_dbus_connection_flush_sync(bus, nullptr, nullptr)) {
                problem = "the click could not be sent";
            }
            g_object_unref(click);
        }
    }
    g_object_unref(bus);
    return problem;
}

// The app started with `env`, run to its end within `limit`: its exit status and what it wrote
// to standard error.
std::pair<std::optional<int>, std::string> run_app(const std::vector<std::string>& env, std::chrono::seconds limit) {
    ChildProcess app({.argv = {program().string()}, .env = env, .read = Read::standard_error});
    std::string text = app.output();
    return {app.exit_status(limit), text};
}

// ---- who is connected to the X server

// The processes whose parent is `parent` and whose command line holds `argument`.
std::vector<pid_t> children_with(pid_t parent, const std::string& argument) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        bool child = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) {
                child = std::stol(line.substr(5)) == parent;
                break;
            }
        }
        if (!child) continue;
        const std::string cmdline = testing::ScratchDir::read(entry.path() / "cmdline").value_or("");
        if (cmdline.find(argument) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The socket inodes a process holds open.
std::set<std::string> sockets_of(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
    }
    return out;
}

// The client ends of every connection to the X server of `display_number` (from the server's
// accepted sockets, whose peers the kernel reports).
std::set<std::string> x_client_sockets(const std::string& display_number) {
    std::set<std::string> out;
    FILE* ss = popen("ss -xn", "r");
    if (ss == nullptr) return out;
    const std::string server = "/tmp/.X11-unix/X" + display_number;
    char line[1024];
    while (fgets(line, sizeof line, ss) != nullptr) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        if (f.size() >= 8 && f[4].size() >= server.size() &&
            f[4].compare(f[4].size() - server.size(), server.size(), server) == 0)
            out.insert(f[7]);
    }
    pclose(ss);
    return out;
}

bool shares_any(const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& x : a)
        if (b.count(x) != 0) return true;
    return false;
}

// A private X server and session bus, and the environment of a first run in a scratch home.
struct Session {
    testing::ScratchDir scratch;
    // The screen is probed by programs that come and go while the app starts: a server that
    // reset when the last of them left would turn the app away.
    testing::XServer xvfb{"1280x800x24"};
    std::pair<ChildProcess, std::string> bus =
        start_and_read_line({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const std::string& bus_address = bus.second;

    bool ready() const { return xvfb.running() && !bus_address.empty(); }

    std::vector<std::string> env() const {
        fs::create_directories(scratch / "run");
        fs::permissions(scratch / "run", fs::perms::owner_all);
        return {"DISPLAY=" + xvfb.display(),
                "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
                "HOME=" + scratch.path().string(),
                "XDG_RUNTIME_DIR=" + (scratch / "run").string(),
                "XDG_DATA_HOME=" + (scratch / ".local/share").string(),
                "XDG_CONFIG_HOME=" + (scratch / ".config").string(),
                "XDG_CACHE_HOME=" + (scratch / ".cache").string()};
    }

    // The first run (no settings.json) opens the settings window, and its page draws: the
    // screenshot `name` shows it.
    void expect_settings_window_draws(App& app, const std::string& name) const {
        const std::vector<std::string> on_display = {"DISPLAY=" + xvfb.display()};
        ASSERT_TRUE(app.until([&] {
            return output_of({"xdotool", "search", "--onlyvisible", "--name", "^Corvane$"}, on_display).has_value();
        })) << "no settings window; "
            << app.account();
        const auto shots = fs::path(CORVANE_BINARY_DIR) / "screenshots";
        fs::create_directories(shots);
        const std::string shot = (shots / name).string();
        const auto colours = [&] {
            if (run_program({"import", "-display", xvfb.display(), "-window", "root", shot}, {}) != 0) return 0;
            const auto count = output_of({"identify", "-format", "%k", shot}, {});
            return count ? std::atoi(count->c_str()) : 0;
        };
        // A blank window on the empty screen has two colours; the drawn page's text has many.
        EXPECT_TRUE(app.until([&] { return colours() > 16; }))
            << "the settings page did not draw: " << shot << "; " << app.account();
    }

    // "Quit Corvane" in the tray menu ends the app with status 0.
    void expect_quit_from_the_tray(App& app) const {
        EXPECT_EQ(click_tray_item(bus_address, app.pid(), "Quit Corvane"), "") << app.account();
        EXPECT_EQ(app.wait_for_end(kAtMost), std::optional<int>(0)) << app.account();
    }
};

TEST(AppStartUp, FirstRunShowsSettingsLogsAndQuitsFromTheTrayWithZero) {
    Session session;
    ASSERT_TRUE(session.ready());
    const std::string display_number = session.xvfb.display().substr(1);
    App app(session.scratch, session.env());
    session.expect_settings_window_draws(app, "app-first-run.png");

    // The crash-reporter copy branches off before the display is touched: it holds no X connection.
    const auto reporters = children_with(app.pid(), "--crash-reporter-server");
    ASSERT_EQ(reporters.size(), 1u) << app.account();
    const auto x_clients = x_client_sockets(display_number);
    EXPECT_TRUE(shares_any(sockets_of(app.pid()), x_clients)) << "the app itself is an X client";
    EXPECT_FALSE(shares_any(sockets_of(reporters[0]), x_clients)) << "the reporter copy opened the display";

    // The log began before the window could show; the claim and the pages' environment were
    // settled while the app was the only thread.
    const std::string log = testing::ScratchDir::read(app.data_dir() / "corvane.log").value_or("");
    const std::string start_line = "Corvane " CORVANE_VERSION " starting";
    EXPECT_NE(log.find(start_line), std::string::npos) << "no \"" << start_line << "\"; " << app.account();
    EXPECT_NE(log.find("one instance: this one, on the session bus and with corvane.lock"), std::string::npos) << log;
    EXPECT_EQ(log.find("while these threads ran"), std::string::npos) << log;

    session.expect_quit_from_the_tray(app);
    const std::string errors = app.standard_error();
    EXPECT_EQ(errors.find("ALSA lib"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("jack"), std::string::npos) << errors;
}

TEST(AppStartUp, AStartUpThatCannotCompleteSaysWhyInOneLineAndFails) {
    testing::ScratchDir scratch;
    testing::XServer xvfb("1280x800x24");
    ASSERT_TRUE(xvfb.running());
    auto [bus, bus_address] = start_and_read_line({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    ASSERT_FALSE(bus_address.empty());
    // A file where the runtime folder must be: the tray's icon has nowhere to go.
    std::ofstream(scratch / "run") << "not a folder";
    const auto [status, text] = run_app(
        {"DISPLAY=" + xvfb.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address, "HOME=" + scratch.path().string(),
         "XDG_RUNTIME_DIR=" + (scratch / "run").string(), "XDG_DATA_HOME=" + (scratch / "data").string()},
        kAtMost);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string failure = "Failed to setup app: error encountered during setup hook: cannot build the tray";
    std::size_t lines = 0;
    for (std::size_t at = text.find(failure); at != std::string::npos; at = text.find(failure, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    const std::string log = testing::ScratchDir::read(scratch / "data/app.corvane.Corvane/corvane.log").value_or("");
    EXPECT_NE(log.find(failure), std::string::npos) << log;
}

TEST(AppStartUp, WithoutAnXDisplayItSaysSoInOneLineAndFails) {
    testing::ScratchDir scratch;
    const auto [status, text] = run_app({"DISPLAY", "WAYLAND_DISPLAY", "HOME=" + scratch.path().string(),
                                         "XDG_DATA_HOME=" + (scratch / "data").string()},
                                        kAtMost);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(text.find("X display"), std::string::npos) << text;
    // A start that ends before the application runs leaves its trace in the log too.
    const std::string log = testing::ScratchDir::read(scratch / "data/app.corvane.Corvane/corvane.log").value_or("");
    EXPECT_NE(log.find("X display"), std::string::npos) << log;
}

// Neither a session bus nor the lock can tell whether Corvane runs: the launch ends with one line
// instead of becoming a second instance that listens to the same hotkeys.
TEST(AppStartUp, ALaunchThatCannotTellWhetherCorvaneRunsSaysSoAndDoesNotStart) {
    testing::ScratchDir scratch;
    fs::create_directories(scratch / "data/app.corvane.Corvane/corvane.lock");
    const auto [status, text] =
        run_app({"DISPLAY=:0", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch / "no-bus").string(),
                 "HOME=" + scratch.path().string(), "XDG_DATA_HOME=" + (scratch / "data").string()},
                kAtMost);
    EXPECT_EQ(status, std::optional<int>(1));
    EXPECT_EQ(text,
              "Corvane cannot tell whether it is already running: there is no session bus (Could not connect: No "
              "such file or directory) and cannot open " +
                  (scratch / "data/app.corvane.Corvane/corvane.lock").string() +
                  ": Is a directory. It does not start, so that two never listen to the same hotkeys.\n");
}

// Where WebKit's sandbox cannot start (here: a chroot whose root is not a mount point, where
// bubblewrap fails with "Failed to make / slave"), WebKit would end the whole app at its first
// page. The app says so in one line and shows its pages without the sandbox.
TEST(AppStartUp, WhereThePagesSandboxCannotStartItSaysSoAndThePagesStillDraw) {
    if (::geteuid() != 0 || run_program({"unshare", "--mount", "true"}, {}) != 0) {
        GTEST_SKIP() << "needs root to build a chroot in a private mount namespace";
    }
    Session session;
    ASSERT_TRUE(session.ready());
    // Every top-level folder bound into a plain folder, in a mount namespace of the app's own:
    // the same files at the same paths, but a root that is not a mount point. `exec` keeps the
    // app's process id.
    const fs::path root = session.scratch / "root";
    fs::create_directories(root);
    const std::string into_chroot = R"sh(set -e
root=$1; shift
for entry in /*; do
  name=${entry#/}
  if [ -L "$entry" ]; then ln -s "$(readlink "$entry")" "$root/$name"
  elif [ -d "$entry" ]; then mkdir -p "$root/$name"; mount --rbind "$entry" "$root/$name"
  fi
done
exec chroot "$root" "$@")sh";
    App app(session.scratch, session.env(),
            {"unshare", "--mount", "--propagation", "private", "sh", "-c", into_chroot, "sh", root.string(),
             program().string()});
    session.expect_settings_window_draws(app, "app-without-sandbox.png");
    const std::string said = "WebKit's sandbox cannot start here (bwrap: Failed to make / slave: Invalid argument)";
    EXPECT_NE(app.standard_error().find(said), std::string::npos) << app.account();
    session.expect_quit_from_the_tray(app);
}

}  // namespace
}  // namespace corvane
