#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

// An in-memory `platform::Shell` for tests: a "main" thread serving a task queue, windows and the
// tray as inspectable records, every emitted event recorded, monitors and pointer set by the
// test, any operation made to fail on demand, and `invoke` to call commands as a page would.
//
// As in the desktop shell, windows, the tray, the screen and dialogs belong to the main thread:
// called from another thread while the loop runs they fail, and the shell counts the call
// (`off_main_calls`), so a test can show that no other thread reached for the main thread.
// Before the loop has started, the test's own thread may use them to arrange a scene.
//
// Time for `after` is the test's: delayed tasks wait until `advance` lets their delay pass.
namespace corvane::testing {

class HeadlessShell;

// A window's record; every field is a snapshot taken under the shell's lock.
struct WindowRecord {
    platform::WindowSpec spec;
    bool visible = false;
    bool focused = false;
    bool ignores_pointer = false;
    std::optional<platform::PhysicalPosition> position;
    int show_count = 0;
    int hide_count = 0;
};

struct EventRecord {
    std::string name;
    platform::Json payload;
};

// The live state of one menu item.
struct MenuItemState {
    std::string text;
    bool checked = false;
    bool enabled = true;
};

struct DialogRecord {
    platform::DialogSpec spec;
};

class HeadlessShell final : public platform::Shell {
public:
    // Create through `create` (the shell is handed out as a shared pointer).
    static std::shared_ptr<HeadlessShell> create();
    ~HeadlessShell() override;

    // Starts a thread "main" that runs `run(hooks)` and returns once `setup` has returned (its
    // result) or the loop has ended.
    util::Result<void> start(platform::ShellHooks hooks);
    // Asks the loop to end (code 0) if it still runs and joins the "main" thread. Returns the
    // exit code `run` returned. Idempotent.
    int stop();
    // The code the loop ended with, once it has.
    std::optional<int> exit_code() const;
    // Waits (real time) until the loop has ended, at most `timeout`.
    bool wait_exit(std::chrono::milliseconds timeout);

    // ---- test controls

    // Calls a command as the page of `window` would and waits for the reply (real time, at
    // most `timeout`; a reply that does not come fails with "no reply").
    util::Result<platform::Json> invoke(const std::string& command, platform::Json args = platform::Json::object(),
                                        const std::string& window = "main", bool from_own_page = true,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends a request without waiting; the reply arrives through `on_reply` on whatever thread
    // answers it.
    void invoke_async(const std::string& command, platform::Json args,
                      std::function<void(util::Result<platform::Json>)> on_reply);
    // A user's close request of window `label`, handled on the main thread; true when the window
    // was closed (the hook did not prevent it), which removes it.
    bool request_close(const std::string& label);
    // A user's click on menu item `id`, handled on the main thread. False when no tray exists.
    bool click(const std::string& id);
    // Waits until every task queued so far has run.
    void drain();
    // Lets `by` pass on the shell's clock: every delayed task then due is dispatched, in the
    // order of its due time (then of scheduling). Then waits until they have run.
    void advance(std::chrono::milliseconds by);
    // The delays of the `after` tasks not yet due, in the order they were scheduled.
    std::vector<std::chrono::milliseconds> pending_delays() const;
    // Calls of main-thread-only operations made from another thread while the loop ran.
    int off_main_calls() const;

    // Every operation named here fails with `message` until cleared: "build_window:<label>",
    // "show:<label>", "hide:<label>", "focus:<label>", "ignore_pointer:<label>",
    // "outer_size:<label>", "set_position:<label>", "screen_under_pointer", "build_tray",
    // "update_menu", "open_url", "open_folder", "notify", "resource_path", "ask", "exit",
    // "dispatch". "throw:dispatch" makes `dispatch` throw std::runtime_error(message) instead.
    void fail(const std::string& operation, const std::string& message = "simulated failure");
    void clear_failure(const std::string& operation);

    void set_monitors(std::vector<platform::Monitor> monitors, std::optional<std::size_t> primary = 0);
    void set_cursor(std::optional<platform::PhysicalPosition> position);
    // The outer size a window reports; by default its spec's size at the primary monitor's scale.
    void set_outer_size(const std::string& label, platform::PhysicalSize size);
    void set_resource_dir(std::filesystem::path dir);
    // The button index `ask` answers (in a task of its own, after the tasks already queued).
    void set_dialog_choice(std::size_t index);
    // The next dialog is closed instead of answered (it answers its cancel button).
    void cancel_dialog_next();
    // While held, dialogs stay open until `answer_dialog`.
    void hold_dialogs(bool hold);
    // Answers the oldest open dialog with `index` on the main thread; false when none is open.
    bool answer_dialog(std::size_t index);
    std::size_t open_dialogs() const;

    // ---- records

    std::vector<EventRecord> events() const;
    std::vector<EventRecord> events_named(const std::string& name) const;
    void clear_events();
    std::optional<WindowRecord> window_record(const std::string& label) const;
    std::vector<std::string> window_labels() const;
    std::optional<platform::TraySpec> tray_spec() const;
    std::optional<MenuItemState> menu_item(const std::string& id) const;
    // Every update_menu change applied, in order.
    std::vector<platform::MenuItemUpdate> menu_updates() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::filesystem::path> opened_folders() const;
    std::vector<std::pair<std::string, std::string>> notifications() const;
    std::vector<DialogRecord> dialogs() const;
    // A log of the shell operations in the order they happened ("build_window:overlay",
    // "ignore_pointer:overlay", "build_tray", "show:main", "focus:main", "exit:0", ...).
    std::vector<std::string> calls() const;

    // ---- platform::Shell

    int run(platform::ShellHooks hooks) override;
    util::Result<void> exit(int code) override;
    bool is_main_thread() const override;
    util::Result<void> dispatch(std::function<void()> task) override;
    util::Result<void> after(std::chrono::milliseconds delay, std::function<void()> task) override;
    util::Result<std::shared_ptr<platform::Window>> build_window(const platform::WindowSpec& spec) override;
    std::shared_ptr<platform::Window> window(const std::string& label) override;
    util::Result<platform::PointerScreen> screen_under_pointer() override;
    util::Result<void> build_tray(const platform::TraySpec& spec, platform::MenuHandler on_menu) override;
    util::Result<void> update_menu(const std::vector<platform::MenuItemUpdate>& changes) override;
    util::Result<void> open_url(const std::string& url) override;
    util::Result<void> open_folder(const std::filesystem::path& folder) override;
    util::Result<void> notify(const std::string& title, const std::string& body) override;
    util::Result<std::filesystem::path> resource_path(const std::string& name) override;
    void ask(const platform::DialogSpec& spec, platform::DialogAnswer on_answer) override;

protected:
    void send_to_pages(std::string_view name, const platform::Json& payload) override;

private:
    class HeadlessWindow;
    friend class HeadlessWindow;

    HeadlessShell() = default;
    std::optional<std::string> failure(const std::string& operation) const;
    // Fails (and counts the call) off the main thread while the loop runs.
    util::Result<void> main_thread_only(const std::string& operation);
    void record_call(std::string call);
    util::Result<void> window_op(const std::string& op, const std::string& label,
                                 const std::function<void(WindowRecord&)>& apply);
    util::Result<platform::PhysicalSize> window_outer_size(const std::string& label);
    void record_menu_items(const std::vector<platform::MenuItemSpec>& items);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
    bool ending_ = false;
    std::optional<int> exit_code_;
    std::thread::id main_id_;
    std::thread main_thread_;
    platform::ShellHooks hooks_;

    std::map<std::string, std::string> failures_;
    std::map<std::string, WindowRecord> windows_;
    std::map<std::string, std::shared_ptr<platform::Window>> window_handles_;
    std::map<std::string, platform::PhysicalSize> outer_sizes_;
    std::vector<platform::Monitor> monitors_;
    std::optional<std::size_t> primary_;
    std::optional<platform::PhysicalPosition> cursor_;
    std::filesystem::path resource_dir_;
    std::size_t dialog_choice_ = 0;
    bool cancel_next_dialog_ = false;
    bool hold_dialogs_ = false;
    std::deque<platform::DialogAnswer> open_dialogs_;
    int off_main_calls_ = 0;

    struct Delayed {
        std::chrono::milliseconds due;
        std::uint64_t order;
        std::chrono::milliseconds delay;
        std::function<void()> task;
    };
    std::chrono::milliseconds now_{0};
    std::uint64_t next_delayed_ = 0;
    std::vector<Delayed> delayed_;

    std::optional<platform::TraySpec> tray_;
    platform::MenuHandler menu_handler_;
    std::map<std::string, MenuItemState> menu_items_;
    std::vector<platform::MenuItemUpdate> menu_updates_;

    std::vector<EventRecord> events_;
    std::vector<std::string> urls_;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::pair<std::string, std::string>> notifications_;
    std::vector<DialogRecord> dialogs_;
    std::vector<std::string> calls_;
};

}  // namespace corvane::testing
