/*
 * Starts and supervises the child processes an end-to-end test needs, and provides the helpers
 * that drive them. Process wraps posix_spawnp with output appended to a log, and stops and reaps
 * the child when destroyed; run, SoundServer, SessionBus, TargetWindow and AppSession all build on
 * it, and most waits are polls through eventually. AppSession makes a short scratch folder, seeds
 * it with model fixtures and settings, then starts the bus, the sound server and the target window
 * before the application, whose environment points at the first two. SoundServer's writer thread
 * shares a mutex-guarded sample queue with speak and idle. TrayMenu reads and clicks the
 * application's tray menu over the private bus with synchronous GDBus calls.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace corvane::e2e {

namespace {

// Builds a child's "KEY=value" list from this process's environment with `overrides` winning on
// equal keys. Entries without '=' are dropped, and because Env is a std::map the result comes out
// sorted by key.
std::vector<std::string> merged_environment(const Env& overrides) {
    Env env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string::npos) {
            env[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const auto& [key, value] : overrides) {
        env[key] = value;
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : env) {
        out.push_back(key + "=" + value);
    }
    return out;
}

// Returns pointers into `strings` followed by a terminating null, as posix_spawnp wants for argv
// and envp. The pointers stay valid only while `strings` lives unchanged, which is why the caller
// keeps its own copies alive across the spawn.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Reads errno when called, so callers whose error comes back as a return value must store it in
// errno first.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

// File actions run in the child in the order added: standard input first, then standard output
// opened on the log, then standard error made a copy of standard output so both land in the same
// file.
Process::Process(Options options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int stdin_pipe[2] = {-1, -1};
    if (options.pipe_stdin) {
        // Both ends are close-on-exec so later children do not inherit them; the dup2 onto
        // descriptor 0 gives the child a copy without that flag.
        if (pipe2(stdin_pipe, O_CLOEXEC) != 0) {
            fail("pipe");
        }
        posix_spawn_file_actions_adddup2(&actions, stdin_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    const std::string log = options.log.empty() ? "/dev/null" : options.log.string();
    // Appending lets several processes, or a process started again, share one log without
    // truncating what is there.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    // Copies, because c_strings needs writable strings and options.argv is used again in the error
    // message below.
    auto argv_strings = options.argv;
    auto envp_strings = merged_environment(options.env);
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(envp_strings);
    // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno.
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (options.pipe_stdin) {
        // The parent drops its read end so the only reader is the child, which then sees end of
        // file once stdin_fd_ is closed in the destructor.
        close(stdin_pipe[0]);
        stdin_fd_ = stdin_pipe[1];
    }
    if (rc != 0) {
        errno = rc;
        fail("cannot start " + options.argv.front());
    }
}

// The moved-from object is left with pid -1 and no descriptor, so its destructor neither signals
// nor closes anything.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_fd_(std::exchange(other.stdin_fd_, -1)), status_(other.status_) {}

Process::~Process() {
    if (pid_ > 0) {
        terminate();
    }
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
    }
}

// Loops until every byte is written, since a pipe write may accept only part of the text. An
// interrupted write is retried; a zero or failed write throws. A write to a child that has ended
// fails with EPIPE only while SIGPIPE is ignored, which SoundServer's constructor sets.
void Process::write_stdin(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(stdin_fd_, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("write to child");
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Polls waitpid without blocking every 10 ms until the child ends or the deadline passes. The
// status is cached in status_, so later calls, running and terminate answer without waiting again.
// An interrupted waitpid goes on polling; any other waitpid failure returns none at once.
std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
    if (status_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// A zero timeout makes wait_for poll once, so this never waits.
bool Process::running() { return !wait_for(0ms); }

// Asks politely first and waits up to 3 s; only a child still running after that gets SIGKILL and
// another 3 s to be reaped.
void Process::terminate() {
    if (status_ || pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    if (!wait_for(3s)) {
        kill(pid_, SIGKILL);
        wait_for(3s);
    }
}

// The child's standard output and error both go to a temporary file, which is read once the child
// is gone. The inner scope makes sure the Process is destroyed, so a command still running after
// 30 s is terminated and reaped, before the file is read and removed. A timeout, a death by signal
// or a nonzero exit throws with the collected output.
std::string run(const std::vector<std::string>& argv, const Env& env) {
    char out_template[] = "/tmp/corvane-e2e-run-XXXXXX";
    const int fd = mkstemp(out_template);
    if (fd < 0) {
        fail("mkstemp");
    }
    close(fd);
    std::optional<int> status;
    {
        Process process({argv, env, out_template});
        status = process.wait_for(30s);
    }
    const std::string output = read_file(out_template);
    unlink(out_template);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error(argv.front() + " failed: " + output);
    }
    return output;
}

// The condition is checked before the deadline, so it runs at least once and a condition already
// true returns true even with a zero timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A file that cannot be opened reads as an empty string, which callers polling for a file rely on.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// When `link` is a symbolic link, the folder it points to, which is the previous session's, is
// deleted before the link itself. mkdtemp fills in the X's in place, and the returned path is that
// /tmp folder, not `link`.
std::filesystem::path fresh_short_folder(const std::filesystem::path& link) {
    namespace fs = std::filesystem;
    if (fs::is_symlink(link)) fs::remove_all(fs::read_symlink(link));
    fs::remove_all(link);  // the link itself, or a folder an older harness left there
    char folder[] = "/tmp/corvane-e2e-XXXXXX";
    if (::mkdtemp(folder) == nullptr) fail("mkdtemp");
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(folder, link);
    return folder;
}

// --- Sound server -------------------------------------------------------------------------------

namespace {
constexpr int MIC_RATE = 16000;
constexpr auto FEED_PERIOD = 20ms;
// 16000 / 50 = 320 samples, exactly one 20 ms FEED_PERIOD at 16 kHz.
constexpr std::size_t FEED_SAMPLES = MIC_RATE / 50;
}  // namespace

SoundServer::SoundServer(const std::filesystem::path& dir) : dir_(dir) {
    // A server that ends first must not end this program through the pipe.
    signal(SIGPIPE, SIG_IGN);
    // The runtime folder is not in the work folder: sockets are made in it (WebKit's D-Bus proxy
    // among them), and a socket's path must fit in 107 bytes, which a folder that deep in a build
    // tree such as build-release/ does not leave room for.
    char runtime[] = "/tmp/corvane-e2e-XXXXXX";
    if (::mkdtemp(runtime) == nullptr) fail("mkdtemp");
    runtime_ = runtime;
    std::filesystem::create_directories(dir_ / "home");
    const auto fifo = dir_ / "mic.fifo";
    // The pipe source reads the fifo as 16 kHz signed 16-bit mono, the format feed writes and
    // speech_clip, silence and noise produce.
    server_.emplace(Process::Options{
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr", "-L",
         "module-native-protocol-unix", "-L", "module-null-sink sink_name=speakers", "-L",
         "module-pipe-source source_name=mic file=" + fifo.string() + " format=s16le rate=16000 channels=1", "-L",
         "module-always-sink"},
        client_env(),
        dir_ / "pulseaudio.log"});
    // The server is taken as up once its native socket exists under the runtime folder that
    // client_env sets as XDG_RUNTIME_DIR.
    const bool up = eventually([&] { return std::filesystem::exists(runtime_ / "pulse" / "native"); }, 10s);
    if (!up) {
        throw std::runtime_error("pulseaudio did not start: " + read_file(dir_ / "pulseaudio.log"));
    }
    // The default source is set before the writer starts, so a client that records the default
    // source hears the pipe.
    run({"pactl", "set-default-source", "mic"}, client_env());
    writer_ = std::thread([this] { feed(); });
}

// The writer is stopped before the server it writes to; it checks stop_ once per 20 ms period, so
// join waits at most about that long. The runtime folder that held the server's socket is removed
// only after the server has ended.
SoundServer::~SoundServer() {
    stop_ = true;
    if (writer_.joinable()) {
        writer_.join();
    }
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
}

// HOME points into the work folder so the server's and clients' per-user files stay out of the
// real home.
Env SoundServer::client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.string()},
            {"PULSE_SERVER", "unix:" + (runtime_ / "pulse" / "native").string()},
            {"HOME", (dir_ / "home").string()}};
}

// Samples follow what is already queued; the writer takes them from the front 320 at a time.
void SoundServer::speak(const std::vector<std::int16_t>& samples) {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), samples.begin(), samples.end());
}

// The queue counts as drained as soon as the writer has taken its samples into a chunk, whether or
// not the pipe then accepted that chunk.
bool SoundServer::idle() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
}

// pactl prints one line per source-output, so counting newlines counts streams; an empty listing
// gives 0.
int SoundServer::recording_streams() const {
    const std::string listing = run({"pactl", "list", "short", "source-outputs"}, client_env());
    int streams = 0;
    for (char c : listing) {
        streams += c == '\n';
    }
    return streams;
}

void SoundServer::feed() {
    // Never blocks: while nobody records, the server stops reading the pipe, and the samples of
    // that time are lost, as a real microphone's are.
    const int fd = open((dir_ / "mic.fifo").c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    std::vector<std::int16_t> chunk(FEED_SAMPLES);
    // The floor is one period long, 320 samples, the same as the chunk, so floor[i] is always in
    // range.
    const auto floor = noise(FEED_PERIOD);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        {
            std::lock_guard lock(mutex_);
            // A chunk that runs out of queued speech partway is padded with the noise floor from
            // the same index on.
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                auto& sample = chunk[i];
                if (queue_.empty()) {
                    sample = floor[i];
                } else {
                    sample = queue_.front();
                    queue_.pop_front();
                }
            }
        }
        const ssize_t written = write(fd, chunk.data(), chunk.size() * sizeof(std::int16_t));
        // EAGAIN means the pipe is full because nobody is reading; that chunk is dropped. Any
        // other error but an interruption, such as EPIPE once the server has gone, ends the
        // thread.
        if (written < 0 && errno != EINTR && errno != EAGAIN) {
            break;
        }
        // Stepping a fixed deadline instead of sleeping a fixed time keeps the average rate at 50
        // chunks a second; a late iteration is followed by ones that do not sleep until the
        // schedule is met again.
        next += FEED_PERIOD;
        std::this_thread::sleep_until(next);
    }
    close(fd);
}

// --- Session bus --------------------------------------------------------------------------------

SessionBus::SessionBus(const std::filesystem::path& dir) {
    // The listen address is a socket in `dir`, which is why `dir` must sit under a short path.
    std::filesystem::create_directories(dir);
    address_ = "unix:path=" + (dir / "bus").string();
    const auto config = dir / "session.conf";
    // The policy lets any connection own any name, send to any destination and eavesdrop, so the
    // test's tray client can inspect everything the application exports.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>"
                          << address_
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // Empty overrides: the daemon inherits this process's environment unchanged.
    daemon_.emplace(
        Process::Options{{"dbus-daemon", "--nofork", "--config-file=" + config.string()}, {}, dir / "dbus.log"});
    // The bus is taken as up once its socket file appears.
    if (!eventually([&] { return std::filesystem::exists(dir / "bus"); }, 10s)) {
        throw std::runtime_error("dbus-daemon did not start: " + read_file(dir / "dbus.log"));
    }
}

// --- Target window ------------------------------------------------------------------------------

TargetWindow::TargetWindow(const std::filesystem::path& program, const std::filesystem::path& dir, const Env& env)
    : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // A "ready" marker left over in the folder would otherwise be taken for this start.
    std::filesystem::remove(dir_ / "ready");
    // The target program receives its folder as its only argument and gets a stdin pipe for
    // command.
    process_.emplace(Process::Options{{program.string(), dir_.string()}, env, dir_ / "target.log", true});
    if (!eventually([&] { return std::filesystem::exists(dir_ / "ready"); }, 15s)) {
        throw std::runtime_error("the target window did not appear: " + read_file(dir_ / "target.log"));
    }
}

// Reads what the target program last wrote to its "text" file; empty while it has written none.
std::string TargetWindow::text() const { return read_file(dir_ / "text"); }

// Each command is numbered; the target writes the count of commands it has run to "done", so the
// third command waits until that file reads exactly "3". The counter advances even when the wait
// times out.
void TargetWindow::command(const std::string& line) {
    process_->write_stdin(line + "\n");
    const std::string expected = std::to_string(++sent_);
    if (!eventually([&] { return read_file(dir_ / "done") == expected; }, 10s)) {
        throw std::runtime_error("the target window did not run: " + line);
    }
}

// --- Keys, clipboard, audio, screenshots -------------------------------------------------------

void key_down(int keycode) { run({"xdotool", "keydown", std::to_string(keycode)}); }
void key_up(int keycode) { run({"xdotool", "keyup", std::to_string(keycode)}); }

std::string clipboard(const std::string& target) {
    // Runs xclip, so the result is whatever its output file collected for the requested target.
    return run({"xclip", "-o", "-selection", "clipboard", "-t", target});
}

std::vector<std::int16_t> speech_clip(const std::filesystem::path& wav) {
    // sox converts the clip to raw 16 kHz mono signed 16-bit samples on standard output.
    const std::string raw =
        run({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-"});
    // A trailing odd byte is dropped: 32001 bytes give 16000 samples.
    std::vector<std::int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

std::vector<std::int16_t> silence(std::chrono::milliseconds length) {
    // Multiplying before dividing keeps short lengths exact: 250 ms gives 4000 samples and 1 ms
    // gives 16.
    return std::vector<std::int16_t>(static_cast<std::size_t>(length.count()) * MIC_RATE / 1000, 0);
}

void screenshot(const std::filesystem::path& png) { run({"import", "-window", "root", png.string()}); }

std::vector<std::int16_t> noise(std::chrono::milliseconds length) {
    // Same length rule as silence: 20 ms gives 320 samples.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(length.count()) * MIC_RATE / 1000);
    // A fixed seed makes every call return the same sequence.
    std::uint32_t state = 0x2545F491u;
    for (auto& sample : samples) {
        // An xorshift generator with shifts 13, 17 and 5; state % 61 - 30 keeps each sample within
        // -30..30, and 30 / 32768 is about -60.8 dBFS.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        sample = static_cast<std::int16_t>(static_cast<int>(state % 61) - 30);  // about -60 dBFS
    }
    return samples;
}

// --- The application's session ------------------------------------------------------------------

namespace {

// The catalogue's files for the test models: the tiny Whisper fixture is padded to the size of
// "tiny"; the tiny language model is extended with a hole to the size of the 3B model (the
// presence check is by exact size; the loader ignores bytes past the model's tensors).
constexpr const char* WHISPER_FILE = "ggml-tiny.bin";
// The catalogue's digest of "tiny". The application reads a model file against it once and then
// remembers the file's size and modification time in "checksums.json"; the fixture is entered
// there as already checked, standing in for the real file.
constexpr const char* WHISPER_SHA256 = "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21";

// Writes "checksums.json" with a single entry, replacing any earlier content. It must run after
// the file is copied into place, since the recorded size and nanosecond modification time are
// taken from the file as it is at that moment.
void record_as_checked(const std::filesystem::path& models, const char* file, const char* sha256) {
    struct stat status {};
    if (::stat((models / file).c_str(), &status) != 0) throw std::runtime_error(std::string("cannot stat ") + file);
    // Seconds are widened before multiplying so the nanosecond total does not overflow: 5 s and 7
    // ns give 5000000007.
    const long long modified_ns =
        static_cast<long long>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    std::ofstream(models / "checksums.json")
        << "{\"" << file << "\": {\"size\": " << status.st_size << ", \"modified_ns\": " << modified_ns
        << ", \"sha256\": \"" << sha256 << "\"}}";
}
constexpr const char* LLM_FILE = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";
constexpr std::uintmax_t LLM_SIZE = 2019377696;

}  // namespace

// paths_.work is replaced by the short /tmp folder, so every path made below, sockets included, is
// short.
AppSession::AppSession(Paths paths, const std::string& settings_json) : paths_(std::move(paths)) {
    namespace fs = std::filesystem;
    paths_.work = fresh_short_folder(paths_.work);
    fs::create_directories(paths_.work / "home");
    fs::create_directories(data_dir() / "models");
    fs::copy_file(paths_.fixtures / "whisper-tiny-catalogue-size.bin", data_dir() / "models" / WHISPER_FILE);
    // Recorded right after the copy; a later write to that file would change its modification time
    // and no longer match the entry.
    record_as_checked(data_dir() / "models", WHISPER_FILE, WHISPER_SHA256);
    fs::copy_file(paths_.fixtures / "llama-tiny-answer.gguf", data_dir() / "models" / LLM_FILE);
    // Extending the file leaves a hole past the copied bytes, so the file takes the catalogue size
    // without writing that much data.
    fs::resize_file(data_dir() / "models" / LLM_FILE, LLM_SIZE);
    // Without this file the application sees a first launch.
    if (!settings_json.empty()) std::ofstream(data_dir() / "settings.json") << settings_json;
    speech_ = speech_clip(paths_.fixtures / "speech.wav");

    // The bus and the sound server must exist before the application is spawned, because app_env
    // reads their addresses; the target window also runs first so it is in place to receive text.
    bus_ = std::make_unique<SessionBus>(paths_.work / "bus");
    sound_ = std::make_unique<SoundServer>(paths_.work / "sound");
    // Empty overrides: the target inherits the harness's environment, not the application's.
    target_ = std::make_unique<TargetWindow>(paths_.target, paths_.work / "target", Env{});
    // Taken just before the spawn, so any time measured from it includes the application's
    // start-up.
    launched_at_ = std::chrono::steady_clock::now();
    app_ =
        std::make_unique<Process>(Process::Options{{paths_.corvane.string()}, app_env(), paths_.work / "corvane.out"});
}

// The application is stopped first, while the bus, the sound server and the target it talks to are
// still running; the bus goes last.
AppSession::~AppSession() {
    app_.reset();
    target_.reset();
    sound_.reset();
    bus_.reset();
}

// Lies under XDG_DATA_HOME as set in app_env, so the application and this harness agree on the
// folder.
std::filesystem::path AppSession::data_dir() const { return paths_.work / "data" / "app.corvane.Corvane"; }

std::size_t AppSession::log_count(const std::string& needle) const {
    const std::string text = log_text();
    std::size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The returned Process belongs to the caller; destroying it terminates that second instance.
Process AppSession::launch_again(const std::string& output_file) const {
    return Process(Process::Options{{paths_.corvane.string()}, app_env(), paths_.work / output_file});
}

void AppSession::screenshot(const std::string& name) const { e2e::screenshot(paths_.work / (name + ".png")); }

Env AppSession::app_env() const {
    // Starts from the sound server's client environment, then replaces its HOME with the session's
    // own home folder.
    Env env = sound_->client_env();
    env["HOME"] = (paths_.work / "home").string();
    env["XDG_DATA_HOME"] = (paths_.work / "data").string();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    // Debug level for the listener and pipeline modules, info elsewhere.
    env["CORVANE_LOG"] = "info,corvane_lib::listener=debug,corvane_lib::pipeline=debug";
    return env;
}

}  // namespace corvane::e2e

// --- Tray menu over D-Bus -----------------------------------------------------------------------

namespace corvane::e2e {

// Keeps the GDBus type out of the header; the constructor fills it and the destructor releases it.
struct TrayMenu::Bus {
    GDBusConnection* connection = nullptr;
};

namespace {

// Synchronous call with a 5 s timeout and a checked reply type; a failure throws with the method,
// path and error text. A floating `args` is consumed by the call, and the caller owns the returned
// reply and must unref it.
GVariant* call(GDBusConnection* connection, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, dest.c_str(), path.c_str(), iface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error(std::string(method) + " on " + path + " failed: " + message);
    }
    return reply;
}

// An underscore before a character is dropped and that character kept, so "_Quit" gives "Quit" and
// "Save__As" gives "Save_As"; a lone trailing underscore is dropped.
std::string strip_mnemonic(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_' && i + 1 < label.size()) {
            out += label[++i];
        } else if (label[i] != '_') {
            out += label[i];
        }
    }
    return out;
}

// Reads one dbusmenu layout node (id, properties, children). Properties that are absent keep
// Item's defaults: enabled, and no check state. A toggle-state of 1 reads as checked, any other
// value as unchecked. Each child arrives wrapped in a variant and is parsed recursively.
TrayMenu::Item parse_item(GVariant* node) {
    TrayMenu::Item item;
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The '@' forms hand back new references to the properties and children, released at the end.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    item.id = id;
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) {
        item.label = strip_mnemonic(label);
    }
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) {
        item.enabled = enabled;
    }
    gint32 toggle = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &toggle)) {
        item.checked = toggle == 1;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
        GVariant* inner = g_variant_get_variant(child);
        item.children.push_back(parse_item(inner));
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return item;
}

// Preorder search: a node is tested before its children. Unlabelled nodes, such as the root, never
// match, and an empty prefix matches the first labelled item. The match is returned as a copy with
// its whole subtree.
std::optional<TrayMenu::Item> find_in(const TrayMenu::Item& item, const std::string& prefix) {
    if (!item.label.empty() && item.label.rfind(prefix, 0) == 0) {
        return item;
    }
    for (const auto& child : item.children) {
        if (auto found = find_in(child, prefix)) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace

TrayMenu::TrayMenu(const std::string& bus_address, pid_t owner) : bus_(new Bus) {
    GError* error = nullptr;
    // As a message-bus connection it authenticates and registers with the daemon before returning,
    // so bus methods can be called right away.
    bus_->connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_->connection == nullptr) {
        const std::string message = error->message;
        g_clear_error(&error);
        delete bus_;
        throw std::runtime_error("cannot reach the session bus: " + message);
    }
    // The application's connections: the unique names whose process is `owner` (it may have
    // several: the toolkit's, the accessibility bridge's).
    std::vector<std::string> candidates;
    GVariant* names = call(bus_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, "(as)");
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
        // Only unique names, which begin with ':', name individual connections; well-known names
        // are skipped.
        if (name[0] != ':') {
            continue;
        }
        GVariant* pid = nullptr;
        try {
            pid = call(bus_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        } catch (const std::runtime_error&) {
            continue;  // a connection that closed since the listing (a program that just ended)
        }
        guint32 value = 0;
        g_variant_get(pid, "(u)", &value);
        g_variant_unref(pid);
        if (static_cast<pid_t>(value) == owner) {
            candidates.emplace_back(name);
        }
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    if (candidates.empty()) {
        throw std::runtime_error("the application has no connection on the session bus");
    }
    // The one that exports the status-notifier item; through it, the menu's object.
    std::string introspection;
    for (const std::string& candidate : candidates) {
        try {
            // The item is found at the first candidate whose introspection of this path lists a
            // child node; candidates that fail or list none are passed over.
            GVariant* xml = call(bus_->connection, candidate, "/org/ayatana/NotificationItem",
                                 "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
            const gchar* text = nullptr;
            g_variant_get(xml, "(&s)", &text);
            const std::string found = text;
            g_variant_unref(xml);
            if (found.find("<node name=\"") != std::string::npos) {
                owner_name_ = candidate;
                introspection = found;
                break;
            }
        } catch (const std::runtime_error&) {}
    }
    const auto at = introspection.find("<node name=\"");
    if (at == std::string::npos) {
        throw std::runtime_error("the application exports no status-notifier item");
    }
    // 12 is the length of `<node name="`, so start is the first character of the item's name.
    const auto start = at + 12;
    const std::string item_path =
        "/org/ayatana/NotificationItem/" + introspection.substr(start, introspection.find('"', start) - start);
    // The item's "Menu" property holds the object path of its dbusmenu; g_variant_get_string reads
    // an object path as well as a string.
    GVariant* menu = call(bus_->connection, owner_name_, item_path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    GVariant* value = nullptr;
    g_variant_get(menu, "(v)", &value);
    menu_path_ = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(menu);
}

TrayMenu::~TrayMenu() {
    // bus_ is null only if the constructor failed before any connection was made.
    if (bus_ != nullptr) {
        g_object_unref(bus_->connection);
        delete bus_;
    }
}

TrayMenu::Item TrayMenu::layout() {
    const gchar* no_properties[] = {nullptr};
    // Parent 0 with depth -1 asks for the whole tree, and the empty property list asks for every
    // property. The revision is read but not used.
    GVariant* reply = call(bus_->connection, owner_name_, menu_path_, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    Item item = parse_item(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return item;
}

// Fetches a fresh layout on every call, so it reflects the menu as it stands now.
std::optional<TrayMenu::Item> TrayMenu::find(const std::string& prefix) { return find_in(layout(), prefix); }

void TrayMenu::click(int id) {
    // Sent without waiting for the answer, as a tray host does: "Quit" ends the application
    // before it could answer.
    g_dbus_connection_call(bus_->connection, owner_name_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // The flush makes sure the message has left the connection before this returns, as the call
    // itself does not wait.
    g_dbus_connection_flush_sync(bus_->connection, nullptr, nullptr);
}

}  // namespace corvane::e2e
