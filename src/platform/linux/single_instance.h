#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

// One Corvane per user session. The first launch owns the application id on the session bus
// (GApplication uniqueness) and, for launches that cannot reach that bus, the lock
// "corvane.lock" in the data folder with a socket "corvane.sock" beside it. A later launch asks
// the first one to show its settings window and ends. The kernel drops the lock of a process
// that ends in any way, so a killed instance never blocks the next start.
//
// A later launch never waits long for the running one: it asks without blocking and waits at
// most `Options::answer_limit` for the answer, and it says "asked" only when the running instance
// answered that it took the request.
namespace corvane::platform::linux_session {

class SingleInstance {
public:
    enum class Role {
        Primary,    // this process is the instance
        Secondary,  // another instance runs (see `delivered`)
        // Neither the session bus nor the lock can tell whether another instance runs: this
        // launch must not run, or two instances could listen to the same hotkeys.
        Undecided,
    };

    struct Options {
        // How long a later launch waits for the running instance to take its request.
        std::chrono::milliseconds answer_limit{5000};
    };

    // Claims the instance for `app_id` with the lock in `data_dir` (created, private, when
    // missing). Starts GLib's bus threads when a session bus is reachable: call it after the
    // process's environment is written.
    static std::unique_ptr<SingleInstance> claim(const std::string& app_id, const std::filesystem::path& data_dir,
                                                 Options options);
    static std::unique_ptr<SingleInstance> claim(const std::string& app_id, const std::filesystem::path& data_dir) {
        return claim(app_id, data_dir, Options{});
    }
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }
    // How the claim was decided: "session bus", "lock" or "none" (nothing to decide it with).
    const std::string& mechanism() const { return mechanism_; }
    // For a Secondary: the running instance answered that it took the request for its window.
    bool delivered() const { return delivered_; }
    // What happened, in one line: for a Secondary or an Undecided launch the line for the person
    // who started it; for the Primary the line for its log.
    const std::string& account() const { return account_; }
    // For the Primary: a launch that cannot reach the session bus cannot find this instance
    // (its lock or socket is unusable); `account` says why.
    bool hidden_from_launches_without_bus() const { return hidden_without_bus_; }

    // What the instance does when a later launch asks for its window; called on the thread that
    // runs the default GLib main context (the GTK main thread). Requests that came before it was
    // set are answered once it is.
    void on_activate(std::function<void()> show);

    struct State;  // the bus registration, the lock, the socket and the pending requests

private:
    SingleInstance() = default;

    Role role_ = Role::Primary;
    std::string mechanism_ = "none";
    bool delivered_ = false;
    bool hidden_without_bus_ = false;
    std::string account_;
    std::unique_ptr<State> state_;
};

}  // namespace corvane::platform::linux_session
