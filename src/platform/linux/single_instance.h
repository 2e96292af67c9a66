#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

// One Corvane per user session. The first launch owns the application id on the session bus
// (GApplication uniqueness) and, for launches that cannot reach that bus, the lock
// "corvane.lock" in the data folder with a socket "corvane.sock" beside it. A later launch asks
// the first one to show its settings window and ends. The kernel drops the lock of a process
// that ends in any way, so a killed instance never blocks the next start.
namespace corvane::platform::linux_session {

class SingleInstance {
public:
    enum class Role {
        Primary,    // this process is the instance
        Secondary,  // another instance runs; it was asked to show its window
    };

    // Claims the instance for `app_id` with the lock in `data_dir` (created, private, when
    // missing). Never fails: when neither the bus nor the lock can be used, this process runs as
    // the instance.
    static std::unique_ptr<SingleInstance> claim(const std::string& app_id, const std::filesystem::path& data_dir);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }
    // How the claim was decided: "session bus", "lock" or "none" (nothing to decide it with).
    const std::string& mechanism() const { return mechanism_; }

    // What the instance does when a later launch asks for its window; called on the thread that
    // runs the default GLib main context (the GTK main thread). Requests that came before it was
    // set are answered once it is.
    void on_activate(std::function<void()> show);

    struct State;  // the bus registration, the lock, the socket and the pending requests

private:
    SingleInstance() = default;

    Role role_ = Role::Primary;
    std::string mechanism_ = "none";
    std::unique_ptr<State> state_;
};

}  // namespace corvane::platform::linux_session
