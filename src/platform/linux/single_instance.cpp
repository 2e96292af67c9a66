#include "platform/linux/single_instance.h"

#include "util/fs.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::platform::linux_session {

struct SingleInstance::State {
    GApplication* app = nullptr;
    int lock_fd = -1;
    int socket_fd = -1;
    guint socket_source = 0;
    std::filesystem::path socket_path;
    std::function<void()> show;
    int pending = 0;

    void request() {
        if (show) {
            show();
        } else {
            ++pending;
        }
    }

    ~State() {
        if (socket_source != 0) g_source_remove(socket_source);
        if (socket_fd >= 0) {
            ::close(socket_fd);
            std::error_code ignored;
            std::filesystem::remove(socket_path, ignored);
        }
        if (lock_fd >= 0) ::close(lock_fd);
        if (app != nullptr) g_object_unref(app);
    }
};

namespace {

// The application registered on the session bus; none when no session bus is reachable.
GApplication* register_on_bus(const std::string& app_id) {
    if (!g_application_id_is_valid(app_id.c_str())) return nullptr;
    GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    const bool registered = g_application_register(app, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (!registered || g_application_get_dbus_connection(app) == nullptr) {
        g_object_unref(app);
        return nullptr;
    }
    return app;
}

// Asks the instance on the bus to show its window; waits until the request has left.
void activate_remote(GApplication* app) {
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Any connection to the instance's socket is a request for its window.
void knock(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!socket_address(path, address)) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        (void)!::write(fd, "activate\n", 9);
    }
    ::close(fd);
}

gboolean on_knock(gint fd, GIOCondition, gpointer data) {
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) {
        ::close(peer);
        static_cast<SingleInstance::State*>(data)->request();
    }
    return G_SOURCE_CONTINUE;
}

void listen_for_knocks(SingleInstance::State& state, const std::filesystem::path& path) {
    sockaddr_un address;
    if (!socket_address(path, address)) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    ::unlink(address.sun_path);  // left by an instance that was killed; we hold the lock now
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    ::chmod(address.sun_path, 0600);
    state.socket_fd = fd;
    state.socket_path = path;
    state.socket_source = g_unix_fd_add(fd, G_IO_IN, on_knock, &state);
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& app_id,
                                                      const std::filesystem::path& data_dir) {
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->state_ = std::make_unique<State>();
    State& state = *instance->state_;

    state.app = register_on_bus(app_id);
    if (state.app != nullptr) {
        instance->mechanism_ = "session bus";
        if (g_application_get_is_remote(state.app)) {
            activate_remote(state.app);
            instance->role_ = Role::Secondary;
            return instance;
        }
        g_signal_connect(state.app, "activate",
                         G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<State*>(data)->request(); }),
                         &state);
    }

    // The lock also stands for the instance when this launch has a bus and another had none.
    (void)util::create_private_folder(data_dir);  // a failure shows as a lock that cannot be opened
    state.lock_fd = ::open((data_dir / "corvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (state.lock_fd < 0) return instance;
    if (::flock(state.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(state.lock_fd);
        state.lock_fd = -1;
        if (held) {
            knock(data_dir / "corvane.sock");
            instance->mechanism_ = "lock";
            instance->role_ = Role::Secondary;
        }
        return instance;
    }
    if (state.app == nullptr) instance->mechanism_ = "lock";
    listen_for_knocks(state, data_dir / "corvane.sock");
    return instance;
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::on_activate(std::function<void()> show) {
    state_->show = std::move(show);
    for (; state_->pending > 0 && state_->show; --state_->pending) state_->show();
}

}  // namespace corvane::platform::linux_session
