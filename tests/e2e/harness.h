#pragma once

// What the end-to-end test needs around the real application: child processes it owns, a sound
// server of its own with a pipe as the microphone, a private session bus, the target window,
// keys pressed through XTest and the X CLIPBOARD. Every process started here is stopped by its
// id when its owner goes away.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::e2e {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// A child process. Its environment is this process's with `env` laid over it; its standard output
// and error go to `log` (appended). Destroying a running Process terminates it (SIGTERM, then
// SIGKILL after 3 s) and reaps it.
class Process {
public:
    struct Options {
        std::vector<std::string> argv;
        Env env;
        std::filesystem::path log;
        bool pipe_stdin = false;  // give the child a pipe on standard input (see write_stdin)
    };

    explicit Process(Options options);
    Process(Process&&) noexcept;
    Process& operator=(Process&&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // Writes to the child's standard input (pipe_stdin only).
    void write_stdin(const std::string& text);
    // The exit status (as waitpid reports it) once the child has ended within `timeout`, else none.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running();
    void terminate();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end and returns its standard output; throws when it fails.
std::string run(const std::vector<std::string>& argv, const Env& env = {});

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string read_file(const std::filesystem::path& path);

// A fresh, empty scratch folder for one session, made at a short path under /tmp and reached from
// `link` (in the build tree) through a symbolic link, which the returned short path stands for.
// Sockets are made in it (the session bus, the application's "corvane.sock" in its data folder),
// and a socket's path must fit in 107 bytes, which a build tree at a long path does not leave.
// The folder of the previous session at `link` goes first; the last one stays for its logs.
std::filesystem::path fresh_short_folder(const std::filesystem::path& link);

// A PulseAudio server with its own runtime folder, a null sink, and a pipe source "mic" as the
// default source. A writer thread keeps the pipe fed in real time, with silence unless speech
// was queued, so the microphone behaves like a real one that is always on.
class SoundServer {
public:
    explicit SoundServer(const std::filesystem::path& dir);
    ~SoundServer();

    // The environment a client needs to reach this server (through ALSA's pulse plug-in too).
    Env client_env() const;
    // Queues 16 kHz mono samples to be "spoken" into the microphone after what is queued.
    void speak(const std::vector<std::int16_t>& samples);
    // True once everything queued has gone into the pipe.
    bool idle();
    // The source-outputs (recording streams) open on the server right now.
    int recording_streams() const;

private:
    void feed();

    std::filesystem::path dir_;
    std::filesystem::path runtime_;  // XDG_RUNTIME_DIR of the server and its clients, under /tmp
    std::optional<Process> server_;
    std::mutex mutex_;
    std::deque<std::int16_t> queue_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// A private D-Bus session bus (the tray's menu is exported on it).
class SessionBus {
public:
    explicit SessionBus(const std::filesystem::path& dir);
    const std::string& address() const { return address_; }

private:
    std::optional<Process> daemon_;
    std::string address_;
};

// The focused application that receives the dictated text (target_window.cpp).
class TargetWindow {
public:
    TargetWindow(const std::filesystem::path& program, const std::filesystem::path& dir, const Env& env);

    std::string text() const;
    // Runs one command of the target program and waits until it has run.
    void command(const std::string& line);

private:
    std::filesystem::path dir_;
    std::optional<Process> process_;
    int sent_ = 0;
};

// A tray menu as a status-notifier host sees it: the application's menu exported over D-Bus
// (com.canonical.dbusmenu), found by the process id of the application that owns it.
class TrayMenu {
public:
    TrayMenu(const std::string& bus_address, pid_t owner);
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    struct Item {
        int id = 0;
        std::string label;  // mnemonic underscores removed
        bool enabled = true;
        std::optional<bool> checked;
        std::vector<Item> children;
    };
    // The menu as it stands now.
    Item layout();
    // The first item (depth first) whose label starts with `prefix`.
    std::optional<Item> find(const std::string& prefix);
    // Clicks the item as a tray host does when the user picks it.
    void click(int id);

private:
    struct Bus;
    Bus* bus_ = nullptr;
    std::string owner_name_;
    std::string menu_path_;
};

// Keys by raw X keycode through XTest (xdotool), as a keyboard would press them.
void key_down(int keycode);
void key_up(int keycode);

// The CLIPBOARD as another application reads it (xclip); `target` e.g. "text/html".
std::string clipboard(const std::string& target = "UTF8_STRING");

// The espeak-ng clip as 16 kHz mono 16-bit samples.
std::vector<std::int16_t> speech_clip(const std::filesystem::path& wav);
std::vector<std::int16_t> silence(std::chrono::milliseconds length);

// Saves a screenshot of the whole X screen as PNG (for a person to look at).
void screenshot(const std::filesystem::path& png);

// Low-level noise, as a real microphone's floor: quiet enough that no speech is ever heard in it,
// loud enough that the capture is not taken for a dead microphone.
std::vector<std::int16_t> noise(std::chrono::milliseconds length);

// One person's desktop session with Corvane in it: a scratch home whose data folder holds the
// given settings and the test models at their catalogue names and sizes, the sound server, the
// session bus, the focused target window, and the running application.
class AppSession {
public:
    struct Paths {
        std::filesystem::path work;      // scratch folder, made anew (fresh_short_folder)
        std::filesystem::path corvane;   // the executable
        std::filesystem::path target;    // the target window program
        std::filesystem::path fixtures;  // the generated fixtures
    };
    // An empty `settings_json` leaves the data folder without "settings.json" (a first launch).
    AppSession(Paths paths, const std::string& settings_json);
    ~AppSession();

    std::filesystem::path data_dir() const;
    std::filesystem::path log() const { return data_dir() / "corvane.log"; }
    std::string log_text() const { return read_file(log()); }
    std::size_t log_count(const std::string& needle) const;
    std::string output() const { return read_file(paths_.work / "corvane.out"); }

    // Starts `corvane` once more in the same session, as a user launching it again would; its
    // standard output and error go to `output_file` in the work folder.
    Process launch_again(const std::string& output_file) const;
    std::filesystem::path work_file(const std::string& name) const { return paths_.work / name; }

    SoundServer& sound() { return *sound_; }
    TargetWindow& target() { return *target_; }
    Process& app() { return *app_; }
    pid_t app_pid() const { return app_->pid(); }
    // When the application was started (just before it was spawned).
    std::chrono::steady_clock::time_point launched_at() const { return launched_at_; }
    const std::string& bus_address() const { return bus_->address(); }
    const std::vector<std::int16_t>& speech() const { return speech_; }
    void screenshot(const std::string& name) const;

private:
    Env app_env() const;

    Paths paths_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<SoundServer> sound_;
    std::unique_ptr<TargetWindow> target_;
    std::unique_ptr<Process> app_;
    std::chrono::steady_clock::time_point launched_at_;
    std::vector<std::int16_t> speech_;
};

}  // namespace corvane::e2e
