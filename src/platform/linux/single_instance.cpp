#include "platform/linux/single_instance.h"

#include "util/fs.h"
#include "util/log.h"
#include "util/thread.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace corvane::platform::linux_session {

namespace {

constexpr const char* kTarget = "corvane_lib";
constexpr const char* kLockName = "corvane.lock";
constexpr const char* kSocketName = "corvane.sock";
// What the instance answers on its socket when it takes a request for its window.
constexpr std::string_view kTaken = "ok\n";

std::string system_message(int error) { return std::strerror(error); }

}  // namespace

struct SingleInstance::State {
    GApplication* app = nullptr;
    util::UniqueFd lock;
    util::UniqueFd socket;
    guint socket_source = 0;
    std::filesystem::path socket_path;
    std::function<void()> show;
    int pending = 0;

    void request() {
        if (!show) {
            ++pending;
            return;
        }
        show_window();
    }

    void show_window() {
        // The boundary has reported a fault already; the loop that called us runs on.
        const auto shown = util::catch_boundary("showing the window another launch asked for", show);
        if (!shown) log::warn(kTarget, "{}", shown.error().chain());
    }

    ~State() {
        if (socket_source != 0) g_source_remove(socket_source);
        if (socket.valid()) {
            std::error_code left_behind;  // the next instance removes it before it listens
            std::filesystem::remove(socket_path, left_behind);
        }
        if (app != nullptr) g_object_unref(app);
    }
};

namespace {

// The session bus; none when it cannot be reached, and then `why` says why.
GDBusConnection* session_bus(std::string& why) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        why = error != nullptr ? error->message : "not connected";
        if (error != nullptr) g_error_free(error);
    }
    return bus;
}

// Whether `app_id` has an owner on the bus. Asks the bus itself, which answers also when the
// owner is stopped (registering with GApplication would wait up to 25 s for such an owner).
bool owned_on(GDBusConnection* bus, const std::string& app_id) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", app_id.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// The application registered on the session bus; none when registering fails, and then `why`
// says why.
GApplication* register_on_bus(const std::string& app_id, std::string& why) {
    if (!g_application_id_is_valid(app_id.c_str())) {
        why = "\"" + app_id + "\" is not an application id";
        return nullptr;
    }
    GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    const bool registered = g_application_register(app, nullptr, &error);
    if (error != nullptr) {
        why = error->message;
        g_error_free(error);
    }
    if (!registered || g_application_get_dbus_connection(app) == nullptr) {
        if (why.empty()) why = "not registered";
        g_object_unref(app);
        return nullptr;
    }
    return app;
}

// What came of asking the running instance for its window.
struct Asked {
    enum class How { Delivered, NoAnswer, Unreachable } how;
    std::string why;  // for Unreachable
};

// GApplication's object path for `app_id`: "/" and the id with "." as "/" and "-" as "_".
std::string object_path_of(const std::string& app_id) {
    std::string path = "/" + app_id;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

// Calls the running instance's Activate on the bus and waits at most `limit` for its reply,
// which it sends once it has handled the request.
Asked ask_on_bus(GDBusConnection* bus, const std::string& app_id, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, app_id.c_str(), object_path_of(app_id).c_str(), "org.freedesktop.Application", "Activate",
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()), nullptr, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return {Asked::How::Delivered, {}};
    }
    Asked asked{
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? Asked::How::NoAnswer : Asked::How::Unreachable,
        error->message};
    g_error_free(error);
    return asked;
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Waits at most `limit` for the instance's answer on `fd`.
Asked await_answer(int fd, std::chrono::milliseconds limit) {
    pollfd readable{fd, POLLIN, 0};
    int ready = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return {Asked::How::NoAnswer, {}};
    char answer[8];
    const ssize_t got = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    if (got > 0 && std::string_view(answer, static_cast<std::size_t>(got)) == kTaken)
        return {Asked::How::Delivered, {}};
    return {Asked::How::Unreachable, got < 0 ? system_message(errno) : "it closed the connection unanswered"};
}

// Asks the instance behind the socket `path`: a connection is the request, and the instance
// answers once it has taken it. Never blocks longer than `limit`: a stopped instance, or one
// whose loop is busy, leaves the connection unanswered (or, once its queue is full, refuses it
// at once).
Asked ask_through_socket(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    sockaddr_un address;
    if (!socket_address(path, address))
        return {Asked::How::Unreachable, "the path of " + path.string() + " is too long"};
    const util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return {Asked::How::Unreachable, "no socket: " + system_message(errno)};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EAGAIN) return {Asked::How::NoAnswer, {}};
        return {Asked::How::Unreachable, "cannot connect to " + path.string() + ": " + system_message(errno)};
    }
    return await_answer(fd.get(), limit);
}

std::string line_for(const Asked& asked, std::chrono::milliseconds limit) {
    switch (asked.how) {
        case Asked::How::Delivered:
            return "Corvane is already running: it was asked to show its settings window.";
        case Asked::How::NoAnswer:
            return fmt::format(
                "Corvane is already running but did not answer within {} (it may be stopped or busy): its settings "
                "window may not open.",
                std::chrono::duration_cast<std::chrono::duration<double>>(limit));
        case Asked::How::Unreachable:
            break;
    }
    return "Corvane is already running but cannot be asked to show its settings window: " + asked.why + ".";
}

// Answers a later launch on the instance's socket, then shows the window. A launch that gave up
// waiting (it has said so) has closed its end: the answer fails and no window opens for it.
gboolean on_knock(gint fd, GIOCondition, gpointer data) {
    const util::UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer.valid()) return G_SOURCE_CONTINUE;
    const ssize_t sent = ::send(peer.get(), kTaken.data(), kTaken.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(kTaken.size())) static_cast<SingleInstance::State*>(data)->request();
    return G_SOURCE_CONTINUE;
}

// Listens on the socket `path` for later launches; the reason when it cannot.
std::optional<std::string> listen_for_knocks(SingleInstance::State& state, const std::filesystem::path& path) {
    sockaddr_un address;
    if (!socket_address(path, address)) return "its path is too long";
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return system_message(errno);
    // Left by an instance that was killed; we hold the lock now. Anything else in the way makes
    // the bind below fail, which says so.
    ::unlink(address.sun_path);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0)
        return system_message(errno);
    ::chmod(address.sun_path, 0600);  // a second fence: the data folder is private already
    state.socket_source = g_unix_fd_add(fd.get(), G_IO_IN, on_knock, &state);
    state.socket = std::move(fd);
    state.socket_path = path;
    return std::nullopt;
}

// The lock in the data folder: held by this process, held by another, or unusable.
struct LockClaim {
    enum class Outcome { Taken, HeldElsewhere, Unusable } outcome;
    util::UniqueFd fd;
    std::string why;  // for Unusable
};

LockClaim take_lock(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kLockName;
    const auto folder = util::create_private_folder(data_dir);
    // Never through a symbolic link: the lock's name must not create or touch a file elsewhere.
    util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        const int error = errno;
        std::string why = "cannot open " + path.string() + ": " + system_message(error);
        if (error == ELOOP) why += " (it is a symbolic link)";
        if (!folder) why += " (the data folder: " + folder.error().chain() + ")";
        return {LockClaim::Outcome::Unusable, {}, why};
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return {LockClaim::Outcome::HeldElsewhere, {}, {}};
        return {LockClaim::Outcome::Unusable, {}, "cannot lock " + path.string() + ": " + system_message(errno)};
    }
    return {LockClaim::Outcome::Taken, std::move(fd), {}};
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& app_id, const std::filesystem::path& data_dir,
                                                      Options options) {
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->state_ = std::make_unique<State>();
    State& state = *instance->state_;
    const auto become_secondary = [&](const std::string& how, const Asked& asked) {
        instance->mechanism_ = how;
        instance->role_ = Role::Secondary;
        instance->delivered_ = asked.how == Asked::How::Delivered;
        instance->account_ = line_for(asked, options.answer_limit);
    };

    std::string no_bus;
    if (GDBusConnection* bus = session_bus(no_bus)) {
        const bool running = owned_on(bus, app_id);
        if (!running) state.app = register_on_bus(app_id, no_bus);
        // Another launch may have registered between the question and the registration.
        if (running || (state.app != nullptr && g_application_get_is_remote(state.app))) {
            become_secondary("session bus", ask_on_bus(bus, app_id, options.answer_limit));
            g_object_unref(bus);
            return instance;
        }
        g_object_unref(bus);
    }
    if (state.app != nullptr) {
        instance->mechanism_ = "session bus";
        g_signal_connect(state.app, "activate",
                         G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<State*>(data)->request(); }),
                         &state);
    }

    // The lock also stands for the instance when this launch has a bus and another had none.
    LockClaim lock = take_lock(data_dir);
    switch (lock.outcome) {
        case LockClaim::Outcome::HeldElsewhere:
            become_secondary("lock", ask_through_socket(data_dir / kSocketName, options.answer_limit));
            return instance;
        case LockClaim::Outcome::Unusable:
            if (state.app == nullptr) {
                instance->role_ = Role::Undecided;
                instance->account_ = "Corvane cannot tell whether it is already running: there is no session bus (" +
                                     no_bus + ") and " + lock.why +
                                     ". It does not start, so that two never listen to the same hotkeys.";
                return instance;
            }
            instance->hidden_without_bus_ = true;
            instance->account_ = "one instance: this one, on the session bus; but " + lock.why +
                                 ", so a launch without the session bus cannot find it";
            return instance;
        case LockClaim::Outcome::Taken:
            break;
    }
    state.lock = std::move(lock.fd);
    if (state.app == nullptr) instance->mechanism_ = "lock";
    instance->account_ =
        state.app != nullptr
            ? std::string("one instance: this one, on the session bus and with ") + kLockName
            : std::string("one instance: this one, with ") + kLockName + " (no session bus: " + no_bus + ")";
    if (auto refused = listen_for_knocks(state, data_dir / kSocketName)) {
        instance->hidden_without_bus_ = true;
        instance->account_ += "; but it cannot listen on " + (data_dir / kSocketName).string() + " (" + *refused +
                              "), so a launch without the session bus cannot ask it for its window";
    }
    return instance;
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::on_activate(std::function<void()> show) {
    state_->show = std::move(show);
    for (; state_->pending > 0 && state_->show; --state_->pending) state_->show_window();
}

}  // namespace corvane::platform::linux_session
