/*
 * Runs a desktop shell event loop on its own thread with no real windows, keeping records of
 * windows, the tray menu, dialogs, opened URLs and folders, notifications and page events for
 * tests to inspect. All state sits behind one mutex. Operations first check the calling thread
 * through main_thread_only, then consult failures_, keyed by operation name, so a test can make
 * any single operation fail. start launches run, which builds the hooks' windows, runs setup and
 * then takes queued tasks until exit or stop ends the loop; delayed tasks follow a manual clock
 * that only advance moves.
 */
#include "fakes/headless_shell.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>

#include "support/on_main.h"
#include "util/thread.h"

namespace corvane::testing {

using platform::Json;

// A handle carries only its label and forwards every operation to the shell, so a handle whose
// window was closed keeps answering with "is gone" errors.
class HeadlessShell::HeadlessWindow final : public platform::Window {
public:
    HeadlessWindow(HeadlessShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    util::Result<void> show() override {
        return shell_.window_op("show", label_, [](WindowRecord& w) {
            w.visible = true;
            ++w.show_count;
        });
    }
    util::Result<void> hide() override {
        return shell_.window_op("hide", label_, [](WindowRecord& w) {
            w.visible = false;
            // Hiding also drops focus, while show leaves focus as it was.
            w.focused = false;
            ++w.hide_count;
        });
    }
    util::Result<void> set_focus() override {
        return shell_.window_op("focus", label_, [](WindowRecord& w) { w.focused = true; });
    }
    util::Result<void> set_ignore_pointer_events(bool ignore) override {
        return shell_.window_op("ignore_pointer", label_, [ignore](WindowRecord& w) { w.ignores_pointer = ignore; });
    }
    util::Result<platform::PhysicalSize> outer_size() override { return shell_.window_outer_size(label_); }
    util::Result<void> set_position(platform::PhysicalPosition position) override {
        return shell_.window_op("set_position", label_, [position](WindowRecord& w) { w.position = position; });
    }
    util::Result<bool> is_visible() override {
        // Unlike the other operations, this query is neither recorded in calls_ nor subject to an
        // injected failure.
        if (auto only = shell_.main_thread_only("is_visible:" + label_); !only) return only.error();
        std::lock_guard lock(shell_.mutex_);
        auto it = shell_.windows_.find(label_);
        if (it == shell_.windows_.end()) return util::Error("window " + label_ + " is gone");
        return it->second.visible;
    }

private:
    HeadlessShell& shell_;
    std::string label_;
};

std::shared_ptr<HeadlessShell> HeadlessShell::create() {
    auto shell = std::shared_ptr<HeadlessShell>(new HeadlessShell());
    // Every shell starts with one 1920 by 1080 monitor at scale 1.0, set as primary.
    shell->set_monitors({platform::Monitor{"primary", {0, 0}, {1920, 1080}, 1.0}}, 0);
    return shell;
}

HeadlessShell::~HeadlessShell() {
    // The last handle may be dropped by the main thread itself (a task holding a handle).
    if (main_thread_.joinable()) {
        // Joining from the loop thread itself would deadlock, so the thread is detached instead;
        // otherwise the loop is asked to end and is waited for.
        if (main_thread_.get_id() == std::this_thread::get_id()) {
            main_thread_.detach();
        } else {
            (void)exit(0);
            main_thread_.join();
        }
    }
}

util::Result<void> HeadlessShell::start(platform::ShellHooks hooks) {
    auto setup = std::move(hooks.setup);
    auto setup_result = std::make_shared<std::promise<util::Result<void>>>();
    auto future = setup_result->get_future();
    // setup is wrapped so its result, or an empty success when there is none, also fulfils the
    // promise that start blocks on.
    hooks.setup = [setup, setup_result](Shell& app) -> util::Result<void> {
        util::Result<void> result = setup ? setup(app) : util::Result<void>{};
        setup_result->set_value(result);
        return result;
    };
    main_thread_ = std::thread([this, hooks = std::move(hooks), setup_result]() mutable {
        run(std::move(hooks));
        // A loop that ended before setup (or without one) still releases `start`.
        try {
            // set_value throws future_error when setup already set it, which is the normal case
            // and is ignored.
            setup_result->set_value(util::Error("the loop ended before setup returned"));
        } catch (const std::future_error&) {}
    });
    // start returns only once setup has run or the loop has ended, for example because a window
    // failed to build.
    return future.get();
}

int HeadlessShell::stop() {
    {
        std::lock_guard lock(mutex_);
        // Only a running loop that is not already ending is stopped, with code 0; an earlier exit
        // code is kept.
        if (running_ && !ending_) {
            ending_ = true;
            exit_code_ = 0;
            cv_.notify_all();
        }
    }
    // Called from the loop thread, no join happens, so the code is returned while the loop may
    // still be winding down.
    if (main_thread_.joinable() && main_thread_.get_id() != std::this_thread::get_id()) main_thread_.join();
    std::lock_guard lock(mutex_);
    return exit_code_.value_or(0);
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(mutex_);
    // An exit code is reported only once run has finished its cleanup.
    return running_ ? std::nullopt : exit_code_;
}

bool HeadlessShell::wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return exit_code_.has_value() && !running_; });
}

int HeadlessShell::run(platform::ShellHooks hooks) {
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        // main_id_ is set before any window is built, so build_window's thread check passes inside
        // run.
        main_id_ = std::this_thread::get_id();
        hooks_ = std::move(hooks);
    }
    for (const auto& spec : hooks_.windows) {
        // A window that fails to build ends the loop with code 1 before setup runs.
        if (auto built = build_window(spec); !built) {
            std::lock_guard lock(mutex_);
            running_ = false;
            exit_code_ = 1;
            cv_.notify_all();
            return 1;
        }
    }
    bool setup_ok = true;
    if (hooks_.setup) setup_ok = util::catch_boundary("the setup hook", [this] { return hooks_.setup(*this); }).ok();
    // A failed setup ends the loop at once with code 1, and tasks already queued are never run.
    if (!setup_ok) {
        std::lock_guard lock(mutex_);
        ending_ = true;
        exit_code_ = 1;
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return ending_ || !queue_.empty(); });
            // ending_ is tested before the queue, so once exit or stop is called the remaining
            // tasks are dropped rather than run.
            if (ending_) break;
            // The task is moved out under the lock and run after it is released, so it may call
            // back into the shell.
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        (void)util::catch_boundary("a main-thread task", task);
    }
    // Dropped tasks, never-due delayed tasks and unanswered dialogs are destroyed outside the
    // lock, since their captured callbacks may reach back into the shell.
    std::deque<std::function<void()>> dropped;
    int code = 0;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
        code = exit_code_.value_or(0);
    }
    dropped.clear();  // unrun tasks release their waiters
    std::vector<Delayed> never_due;
    std::deque<platform::DialogAnswer> unanswered;
    {
        std::lock_guard lock(mutex_);
        never_due.swap(delayed_);
        unanswered.swap(open_dialogs_);
    }
    {
        std::lock_guard lock(mutex_);
        // running_ is cleared last, so exit_code and wait_exit see the loop as finished only after
        // this cleanup.
        running_ = false;
        cv_.notify_all();
    }
    return code;
}

util::Result<void> HeadlessShell::exit(int code) {
    // An injected exit failure is checked before the loop state; a second exit while ending fails
    // and keeps the first code.
    if (auto f = failure("exit")) return util::Error(*f);
    std::lock_guard lock(mutex_);
    if (!running_ || ending_) return util::Error("the event loop is not running");
    ending_ = true;
    exit_code_ = code;
    calls_.push_back("exit:" + std::to_string(code));
    cv_.notify_all();
    return {};
}

bool HeadlessShell::is_main_thread() const {
    std::lock_guard lock(mutex_);
    // Outside a running loop no thread counts as the main one.
    return running_ && std::this_thread::get_id() == main_id_;
}

util::Result<void> HeadlessShell::dispatch(std::function<void()> task) {
    // A failure set for throw:dispatch makes dispatch throw runtime_error with its message instead
    // of returning an error.
    if (auto f = failure("throw:dispatch")) throw std::runtime_error(*f);
    if (auto f = failure("dispatch")) return util::Error(*f);
    std::lock_guard lock(mutex_);
    if (!running_ || ending_) return util::Error("the event loop is not running");
    queue_.push_back(std::move(task));
    cv_.notify_all();
    return {};
}

util::Result<void> HeadlessShell::after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (!running_ || ending_) return util::Error("the event loop is not running");
    // due is taken on the manual clock now_, and order, a running counter, breaks ties between
    // equal due times; nothing runs until advance reaches it.
    delayed_.push_back({now_ + delay, next_delayed_++, delay, std::move(task)});
    return {};
}

void HeadlessShell::drain() {
    (void)run_on_main(*this, [] {});
}

void HeadlessShell::advance(std::chrono::milliseconds by) {
    std::vector<Delayed> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        // stable_partition keeps tasks still in the future at the front; a task whose due time
        // equals the new now counts as due.
        auto split =
            std::stable_partition(delayed_.begin(), delayed_.end(), [&](const Delayed& d) { return d.due > now_; });
        std::move(split, delayed_.end(), std::back_inserter(due));
        delayed_.erase(split, delayed_.end());
    }
    // For example, after(50ms, A) then after(20ms, B) followed by advance(60ms) dispatch B before
    // A; equal due times keep registration order.
    std::sort(due.begin(), due.end(),
              [](const Delayed& a, const Delayed& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
    // Dispatch happens outside the lock because dispatch takes the same mutex; if the loop is
    // ending, the tasks are silently dropped.
    for (auto& d : due) (void)dispatch(std::move(d.task));
    drain();
}

std::vector<std::chrono::milliseconds> HeadlessShell::pending_delays() const {
    std::lock_guard lock(mutex_);
    std::vector<Delayed> sorted = delayed_;
    // Reports each task's original delay, not the time left, in the order after was called.
    std::sort(sorted.begin(), sorted.end(), [](const Delayed& a, const Delayed& b) { return a.order < b.order; });
    std::vector<std::chrono::milliseconds> out;
    for (const auto& d : sorted) out.push_back(d.delay);
    return out;
}

int HeadlessShell::off_main_calls() const {
    std::lock_guard lock(mutex_);
    return off_main_calls_;
}

util::Result<void> HeadlessShell::main_thread_only(const std::string& operation) {
    std::lock_guard lock(mutex_);
    // Calls made while the loop is not running are allowed; only refused calls are counted in
    // off_main_calls.
    if (!running_ || std::this_thread::get_id() == main_id_) return {};
    ++off_main_calls_;
    return util::Error(operation + " runs on the main thread only");
}

// ---- failures and records

void HeadlessShell::fail(const std::string& operation, const std::string& message) {
    std::lock_guard lock(mutex_);
    // A later fail for the same operation replaces the message; keys are operation names such as
    // dispatch, or show followed by a colon and a window label.
    failures_[operation] = message;
}

void HeadlessShell::clear_failure(const std::string& operation) {
    std::lock_guard lock(mutex_);
    failures_.erase(operation);
}

std::optional<std::string> HeadlessShell::failure(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

void HeadlessShell::record_call(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void HeadlessShell::set_monitors(std::vector<platform::Monitor> monitors, std::optional<std::size_t> primary) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    primary_ = primary;
}

void HeadlessShell::set_cursor(std::optional<platform::PhysicalPosition> position) {
    std::lock_guard lock(mutex_);
    cursor_ = position;
}

void HeadlessShell::set_outer_size(const std::string& label, platform::PhysicalSize size) {
    std::lock_guard lock(mutex_);
    outer_sizes_[label] = size;
}

void HeadlessShell::set_resource_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    resource_dir_ = std::move(dir);
}

void HeadlessShell::set_dialog_choice(std::size_t index) {
    std::lock_guard lock(mutex_);
    dialog_choice_ = index;
}

void HeadlessShell::cancel_dialog_next() {
    std::lock_guard lock(mutex_);
    cancel_next_dialog_ = true;
}

void HeadlessShell::hold_dialogs(bool hold) {
    std::lock_guard lock(mutex_);
    hold_dialogs_ = hold;
}

bool HeadlessShell::answer_dialog(std::size_t index) {
    auto answered = on_main(*this, [this, index] {
        platform::DialogAnswer answer;
        {
            std::lock_guard lock(mutex_);
            // The oldest open dialog is answered first, and the answer is called after the lock is
            // released so the callback may use the shell.
            if (open_dialogs_.empty()) return false;
            answer = std::move(open_dialogs_.front());
            open_dialogs_.pop_front();
        }
        answer(index);
        return true;
    });
    // False when no dialog was open or on_main produced no result.
    return answered && *answered;
}

std::size_t HeadlessShell::open_dialogs() const {
    std::lock_guard lock(mutex_);
    return open_dialogs_.size();
}

std::vector<EventRecord> HeadlessShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<EventRecord> HeadlessShell::events_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<EventRecord> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

void HeadlessShell::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::optional<WindowRecord> HeadlessShell::window_record(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> HeadlessShell::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, _] : windows_) out.push_back(label);
    return out;
}

std::optional<platform::TraySpec> HeadlessShell::tray_spec() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::optional<MenuItemState> HeadlessShell::menu_item(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = menu_items_.find(id);
    if (it == menu_items_.end()) return std::nullopt;
    return it->second;
}

std::vector<platform::MenuItemUpdate> HeadlessShell::menu_updates() const {
    std::lock_guard lock(mutex_);
    return menu_updates_;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<std::filesystem::path> HeadlessShell::opened_folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<DialogRecord> HeadlessShell::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

std::vector<std::string> HeadlessShell::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// ---- IPC and user actions

void HeadlessShell::invoke_async(const std::string& command, Json args,
                                 std::function<void(util::Result<Json>)> on_reply) {
    // The request is sent as coming from the main window's own page.
    platform::IpcRequest request{command, std::move(args), "main", true};
    // The queued task holds the only resolver: a request the handler drops is rejected.
    auto posted = dispatch([this, request, resolver = platform::Resolver(std::move(on_reply))] {
        dispatch_request(*this, hooks_.on_command, request, resolver);
    });
    (void)posted;  // an unposted task is dropped with its resolver, which rejects the request
}

util::Result<Json> HeadlessShell::invoke(const std::string& command, Json args, const std::string& window,
                                         bool from_own_page, std::chrono::milliseconds timeout) {
    // The promise is shared with the resolver, so a reply arriving after the timeout still has a
    // live promise to fill.
    auto reply = std::make_shared<std::promise<util::Result<Json>>>();
    auto future = reply->get_future();
    platform::IpcRequest request{command, std::move(args), window, from_own_page};
    auto posted = dispatch([this, request, resolver = platform::Resolver([reply](util::Result<Json> answer) {
                                               reply->set_value(std::move(answer));
                                           })] { dispatch_request(*this, hooks_.on_command, request, resolver); });
    if (!posted) return posted.error();
    // A handler that has not resolved within the timeout yields a no reply error; the posted task
    // is not withdrawn.
    if (future.wait_for(timeout) != std::future_status::ready) return util::Error("no reply");
    return future.get();
}

bool HeadlessShell::request_close(const std::string& label) {
    bool closed = false;
    auto ran = run_on_main(*this, [&] {
        auto handle = window(label);
        if (!handle) return;
        platform::WindowEvent event(platform::WindowEventKind::CloseRequested);
        if (hooks_.on_window_event) hooks_.on_window_event(*handle, event);
        // The window event handler may prevent the close, and only then does the window stay;
        // otherwise its record and handle are removed, and handles held elsewhere then report the
        // window as gone.
        if (event.close_prevented()) return;
        std::lock_guard lock(mutex_);
        windows_.erase(label);
        window_handles_.erase(label);
        closed = true;
    });
    // True only when the window existed, the task ran and the close was not prevented.
    return ran && closed;
}

bool HeadlessShell::click(const std::string& id) {
    bool clicked = false;
    auto ran = run_on_main(*this, [&] {
        platform::MenuHandler handler;
        {
            std::lock_guard lock(mutex_);
            // A click counts only with an existing tray and a recorded, enabled item.
            if (!tray_ || menu_items_.count(id) == 0) return;
            auto& item = menu_items_[id];
            if (!item.enabled) return;
            // The handler is copied and called after the lock is released, since it may update the
            // menu, which takes the same mutex; clicked is true even when no handler was set.
            handler = menu_handler_;
        }
        clicked = true;
        if (handler) handler(id);
    });
    return ran && clicked;
}

// ---- windows

util::Result<std::shared_ptr<platform::Window>> HeadlessShell::build_window(const platform::WindowSpec& spec) {
    // Checks run in a fixed order, main thread, injected failure, then duplicate label, and
    // nothing is recorded when one fails.
    if (auto only = main_thread_only("build_window:" + spec.label); !only) return only.error();
    if (auto f = failure("build_window:" + spec.label)) return util::Error(*f);
    std::lock_guard lock(mutex_);
    if (windows_.count(spec.label) != 0) return util::Error("a window labelled " + spec.label + " already exists");
    WindowRecord record;
    record.spec = spec;
    record.visible = spec.visible;
    // A window built hidden is never focused, whatever its spec says.
    record.focused = spec.visible && spec.focused;
    windows_[spec.label] = record;
    auto handle = std::make_shared<HeadlessWindow>(*this, spec.label);
    window_handles_[spec.label] = handle;
    calls_.push_back("build_window:" + spec.label);
    return std::shared_ptr<platform::Window>(handle);
}

std::shared_ptr<platform::Window> HeadlessShell::window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = window_handles_.find(label);
    return it == window_handles_.end() ? nullptr : it->second;
}

util::Result<void> HeadlessShell::window_op(const std::string& op, const std::string& label,
                                            const std::function<void(WindowRecord&)>& apply) {
    // Only an operation that passes every check changes the record and is logged as the operation
    // name, a colon and the label.
    if (auto only = main_thread_only(op + ":" + label); !only) return only;
    if (auto f = failure(op + ":" + label)) return util::Error(*f);
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return util::Error("window " + label + " is gone");
    apply(it->second);
    calls_.push_back(op + ":" + label);
    return {};
}

util::Result<platform::PhysicalSize> HeadlessShell::window_outer_size(const std::string& label) {
    if (auto only = main_thread_only("outer_size:" + label); !only) return only.error();
    if (auto f = failure("outer_size:" + label)) return util::Error(*f);
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return util::Error("window " + label + " is gone");
    // A size set with set_outer_size wins; otherwise the spec's size is scaled by the primary
    // monitor's factor and truncated. For example, 401 by 300 at scale 1.5 gives 601 by 450.
    if (auto set = outer_sizes_.find(label); set != outer_sizes_.end()) return set->second;
    double scale = 1.0;
    // Without a valid primary index the scale stays 1.0.
    if (primary_ && *primary_ < monitors_.size()) scale = monitors_[*primary_].scale_factor;
    return platform::PhysicalSize{static_cast<std::uint32_t>(it->second.spec.size.width * scale),
                                  static_cast<std::uint32_t>(it->second.spec.size.height * scale)};
}

// ---- displays

util::Result<platform::PointerScreen> HeadlessShell::screen_under_pointer() {
    if (auto only = main_thread_only("screen_under_pointer"); !only) return only.error();
    if (auto f = failure("screen_under_pointer")) return util::Error(*f);
    std::lock_guard lock(mutex_);
    auto picked = platform::pick_screen(monitors_, primary_, cursor_);
    if (!picked) return util::Error("no display is known");
    return *picked;
}

// ---- tray

void HeadlessShell::record_menu_items(const std::vector<platform::MenuItemSpec>& items) {
    // Runs with mutex_ already held by build_tray. Items without an id are not recorded but their
    // children still are, and a repeated id overwrites the earlier entry.
    for (const auto& item : items) {
        if (!item.id.empty()) menu_items_[item.id] = MenuItemState{item.text, item.checked, item.enabled};
        record_menu_items(item.children);
    }
}

util::Result<void> HeadlessShell::build_tray(const platform::TraySpec& spec, platform::MenuHandler on_menu) {
    if (auto only = main_thread_only("build_tray"); !only) return only;
    if (auto f = failure("build_tray")) return util::Error(*f);
    std::lock_guard lock(mutex_);
    if (tray_) return util::Error("the tray already exists");
    tray_ = spec;
    menu_handler_ = std::move(on_menu);
    record_menu_items(spec.menu);
    calls_.push_back("build_tray");
    return {};
}

util::Result<void> HeadlessShell::update_menu(const std::vector<platform::MenuItemUpdate>& changes) {
    if (auto only = main_thread_only("update_menu"); !only) return only;
    if (auto f = failure("update_menu")) return util::Error(*f);
    util::Result<void> outcome;
    std::lock_guard lock(mutex_);
    if (!tray_) return util::Error("there is no tray");
    // An unknown id makes the whole result an error, yet the remaining changes are still applied;
    // only applied changes go into menu_updates_, and each overwrites just the fields it sets.
    for (const auto& change : changes) {
        auto it = menu_items_.find(change.id);
        if (it == menu_items_.end()) {
            outcome = util::Error("no menu item " + change.id);
            continue;
        }
        if (change.text) it->second.text = *change.text;
        if (change.checked) it->second.checked = *change.checked;
        if (change.enabled) it->second.enabled = *change.enabled;
        menu_updates_.push_back(change);
    }
    return outcome;
}

// ---- services

util::Result<void> HeadlessShell::open_url(const std::string& url) {
    // The scheme check comes before injected failures, so a refused URL fails even without one and
    // is never recorded.
    if (!platform::is_openable_url(url)) return util::Error("refused to open " + url + ": scheme not allowed");
    if (auto f = failure("open_url")) return util::Error(*f);
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    return {};
}

util::Result<void> HeadlessShell::open_folder(const std::filesystem::path& folder) {
    if (auto f = failure("open_folder")) return util::Error(*f);
    // The error_code overload keeps a missing path from throwing; it is simply reported as not a
    // folder.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return util::Error(folder.string() + " is not a folder");
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
    return {};
}

util::Result<void> HeadlessShell::notify(const std::string& title, const std::string& body) {
    if (auto f = failure("notify")) return util::Error(*f);
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(title, body);
    return {};
}

util::Result<std::filesystem::path> HeadlessShell::resource_path(const std::string& name) {
    if (auto f = failure("resource_path")) return util::Error(*f);
    std::filesystem::path dir;
    {
        std::lock_guard lock(mutex_);
        dir = resource_dir_;
    }
    std::error_code ec;
    auto path = dir / name;
    // With no resource directory set, every name is reported missing; otherwise the file must
    // exist.
    if (dir.empty() || !std::filesystem::exists(path, ec)) return util::Error("no bundled resource " + name);
    return path;
}

void HeadlessShell::ask(const platform::DialogSpec& spec, platform::DialogAnswer on_answer) {
    // Every failure is delivered through on_answer at once rather than returned.
    if (auto only = main_thread_only("ask"); !only) return on_answer(only.error());
    if (auto f = failure("ask")) return on_answer(util::Error(*f));
    if (spec.buttons.empty()) return on_answer(util::Error("a dialog needs at least one button"));
    std::size_t choice = 0;
    {
        std::lock_guard lock(mutex_);
        // The dialog is recorded even when held, so dialogs() also lists ones still waiting for
        // answer_dialog.
        dialogs_.push_back({spec});
        if (hold_dialogs_) {
            open_dialogs_.push_back(std::move(on_answer));
            return;
        }
        // A pending cancel request is consumed by this dialog only; otherwise the configured
        // choice is clamped to the last button. For example, a choice of 5 on a two-button dialog
        // answers 1.
        choice = std::exchange(cancel_next_dialog_, false) ? platform::cancel_choice(spec)
                                                           : std::min(dialog_choice_, spec.buttons.size() - 1);
    }
    // The answer comes later, as the user's would: after the tasks already queued.
    if (auto queued = dispatch([on_answer, choice] { on_answer(choice); }); !queued) on_answer(queued.error());
}

void HeadlessShell::send_to_pages(std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex_);
    // Page events are only recorded, with no main-thread check or injectable failure.
    events_.push_back({std::string(name), payload});
}

}  // namespace corvane::testing
