#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "events.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread.h"

// The desktop application shell: the event loop on the main thread, windows holding the
// embedded web pages, events to those pages, IPC requests from them, the tray icon with its
// menu, and the desktop services (opener, notifications, dialogs).
//
// There is one door into the main thread: `dispatch`, which any thread may call and which never
// waits. Everything that touches windows, the tray or dialogs runs on the main thread only;
// called elsewhere it fails (or, for `ask`, answers with an error) without touching anything.
// Nothing here lets another thread wait for the main thread.
//
// The application handle is a `std::shared_ptr<Shell>`: cheap to copy and safe to move to
// other threads. The shell lives as long as any handle does.
namespace corvane::platform {

using util::Json;

// ---- Geometry -----------------------------------------------------------------------------

// Positions and sizes in physical pixels in the desktop's global space: origin at the top-left
// corner of the main display, y growing downward.
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// Sizes in logical points (physical pixels divided by the monitor's scale factor).
struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
    std::string name;  // the output's name ("HDMI-1"); stable while the display is attached
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

// The display under the pointer (see `Shell::screen_under_pointer`).
struct PointerScreen {
    Monitor screen;
    std::optional<PhysicalPosition> pointer;  // none: unreadable or outside every display
    bool operator==(const PointerScreen&) const = default;
};

// The monitor of `monitors` that contains `pointer`, else the one at `primary`; none when
// neither exists. Pure.
std::optional<PointerScreen> pick_screen(const std::vector<Monitor>& monitors, std::optional<std::size_t> primary,
                                         std::optional<PhysicalPosition> pointer);

// True when `point` lies inside `monitor` (left and top edges included, right and bottom not).
bool monitor_contains(const Monitor& monitor, PhysicalPosition point);

// ---- Windows ------------------------------------------------------------------------------

// Everything a window is built with; fixed at creation.
struct WindowSpec {
    std::string label;  // unique among the shell's windows ("main", "overlay")
    std::string page;   // path of an embedded page ("index.html")
    std::string title;
    LogicalSize size{800, 600};  // inner size
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool centered = false;  // centred on the screen at creation
    bool visible = true;    // shown at creation
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;  // the window and its web content's background
    bool always_on_top = false;
    bool focused = true;  // takes the keyboard focus when shown; false: never takes it
    bool skip_taskbar = false;
    bool all_workspaces = false;
};

// A window of the shell. Main thread only: called elsewhere every method fails with
// "window operations run on the main thread" and changes nothing. Failures (the window's native
// side is gone) come back as errors and change nothing.
class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    virtual util::Result<void> show() = 0;
    virtual util::Result<void> hide() = 0;
    // Raises the window and gives it the keyboard focus.
    virtual util::Result<void> set_focus() = 0;
    // Click-through: pointer events pass to whatever lies below the window.
    virtual util::Result<void> set_ignore_pointer_events(bool ignore) = 0;
    // The size including the frame, in physical pixels.
    virtual util::Result<PhysicalSize> outer_size() = 0;
    // Moves the window's top-left corner (outer frame) to `position`.
    virtual util::Result<void> set_position(PhysicalPosition position) = 0;
    virtual util::Result<bool> is_visible() = 0;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Moved, Resized, Destroyed };

// One event of one window, handed to the window-event hook on the main thread.
class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // Cancels a close request (no effect on other kinds).
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

// ---- Tray ---------------------------------------------------------------------------------

struct MenuItemSpec {
    enum class Kind { Item, Check, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;  // empty for separators and submenus; unique otherwise
    std::string text;
    bool enabled = true;
    bool checked = false;                // check items only
    std::vector<MenuItemSpec> children;  // submenus only
};

struct TraySpec {
    std::string id;
    std::vector<std::uint8_t> icon_png;  // decoded by the shell; a PNG that does not decode fails the build
    bool icon_is_template = false;       // drawn in the panel's own colour
    std::string tooltip;
    std::vector<MenuItemSpec> menu;
    bool menu_on_left_click = true;
};

// A change to one menu item; unset fields stay as they are.
struct MenuItemUpdate {
    std::string id;
    std::optional<std::string> text;
    std::optional<bool> checked;
    std::optional<bool> enabled;
};

// Called on the main thread with the id of the clicked item. Only a click by the user calls it,
// never a change made through `update_menu`.
using MenuHandler = std::function<void(const std::string& item_id)>;

// ---- Services -----------------------------------------------------------------------------

// True for the URLs the opener may open: schemes "mailto:", "tel:", "http:" and "https:"
// (ASCII case ignored); everything else ("file:", "javascript:", no scheme) is refused.
bool is_openable_url(std::string_view url);

struct DialogSpec {
    enum class Level { Info, Warning, Error };
    Level level = Level::Info;
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // left to right; at least one
    // The button that closing the dialog (window manager, Escape) picks; the last one if unset.
    std::optional<std::size_t> cancel_button;
};

// Receives a dialog's answer: the index of the chosen button, or why there is none.
using DialogAnswer = std::function<void(util::Result<std::size_t>)>;

// The button a dialog closed without a choice picks: `cancel_button`, else the last one.
std::size_t cancel_choice(const DialogSpec& spec);

// ---- IPC ----------------------------------------------------------------------------------

// A command call from a page.
struct IpcRequest {
    std::string command;
    Json args = Json::object();  // the named arguments
    std::string window;          // label of the calling window
    bool from_own_page = false;  // the page was served from the application's own assets
};

// Answers one request exactly once. Copies share the answer: the first `resolve`/`reject`
// wins and later ones are ignored. When the last copy is dropped unanswered the request is
// rejected with "the command ended without a reply", so no caller waits forever.
// Thread-safe: may be answered from any thread.
class Resolver {
public:
    using Answer = std::function<void(util::Result<Json>)>;
    explicit Resolver(Answer answer);

    // Sends the success reply; false when the request was already answered.
    bool resolve(Json value) const;
    // Sends the failure reply (the caller receives `message` as the rejection); false when
    // already answered.
    bool reject(std::string message) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The command handler: true when it took the request over (and will answer it through the
// resolver, now or later); false when it does not know the command, which the shell then
// rejects with "unknown command: <name>". Called on the main thread.
class Shell;
using CommandHandler = std::function<bool(Shell& app, const IpcRequest& request, Resolver resolver)>;

// ---- Lifecycle ----------------------------------------------------------------------------

struct ShellHooks {
    // Windows created, in order, when the event loop is ready and before `setup` runs.
    std::vector<WindowSpec> windows;
    // Called once on the main thread when the loop is ready. An error, or an exception, ends the
    // loop: `run` logs it and returns 1.
    std::function<util::Result<void>(Shell& app)> setup;
    // Called on the main thread for every event of every window.
    std::function<void(Window& window, WindowEvent& event)> on_window_event;
    CommandHandler on_command;
};

// Listener of events inside the application.
using EventListener = std::function<void(const Json& payload)>;
using ListenerId = std::uint64_t;

class Shell : public events::Emitter, public std::enable_shared_from_this<Shell> {
public:
    ~Shell() override = default;
    Shell() = default;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // ---- lifecycle

    // Runs the event loop on the calling thread, which becomes the main thread: creates the
    // hooks' windows, calls `setup`, then serves events until `exit`. Returns the exit code
    // given to `exit`, or 1 when the loop could not start or `setup` failed. Call once.
    virtual int run(ShellHooks hooks) = 0;
    // Asks the event loop to end with `code`. Any thread. Fails when the loop is not running
    // (never started, or already ending).
    virtual util::Result<void> exit(int code) = 0;

    // ---- main-thread dispatch

    // True on the thread running the event loop. Any thread.
    virtual bool is_main_thread() const = 0;
    // Queues `task` to run on the main thread, after the tasks queued before it. Any thread,
    // never waits and never runs `task` inline. Fails when the loop has ended (the task is
    // dropped unrun). A task that throws is reported as a fault and the loop goes on.
    virtual util::Result<void> dispatch(std::function<void()> task) = 0;
    // Queues `task` to run on the main thread once `delay` has passed. Any thread, never waits.
    // Fails when the loop has ended. A task that throws is reported as a fault.
    virtual util::Result<void> after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

    // ---- shared state

    // Registers `value` as the state of type T. Set once: when a T is already registered the
    // first stays and false is returned. Any thread.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    // The state of type T, or nullptr when none is registered. Any thread.
    template <typename T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // The state of type T; throws util::ProgrammingError when none is registered (a programming
    // error: start-up registers every state before anything can ask for it). Any thread.
    template <typename T>
    std::shared_ptr<T> state() const {
        auto value = try_state<T>();
        if (!value) throw util::ProgrammingError(std::string("state not managed: ") + typeid(T).name());
        return value;
    }

    // ---- events

    // Sends the event `name` with `payload` to every page of every window and to every listener
    // registered with `listen`. Any thread; events emitted by one thread arrive in the order
    // they were emitted. Listeners run on the emitting thread before `emit` returns; pages
    // receive the event on the main thread. Failures are ignored.
    void emit(std::string_view name, const Json& payload) final;
    // Registers a listener inside the application for the event `name`. Any thread.
    ListenerId listen(const std::string& name, EventListener listener);
    // Removes a listener: no emit that starts after this returns calls it. Any thread.
    void unlisten(ListenerId id);

    // ---- windows (main thread only)

    // Builds a window from `spec`. Fails when the label is taken or the window cannot be made.
    virtual util::Result<std::shared_ptr<Window>> build_window(const WindowSpec& spec) = 0;
    // The window with that label, or nullptr. Any thread (the handle's methods are main-thread
    // only).
    virtual std::shared_ptr<Window> window(const std::string& label) = 0;

    // ---- the screen under the pointer (main thread only)

    // The display the pointer is on, with the pointer's position in the global space of
    // `Monitor` positions; the main display (without a position) when the pointer cannot be
    // read or lies outside every display. Fails when no display is known.
    virtual util::Result<PointerScreen> screen_under_pointer() = 0;

    // ---- tray (main thread only)

    // Builds the tray icon with its menu; `on_menu` receives the user's clicks on the main
    // thread. Fails when the icon does not decode, an id repeats, or the tray cannot be shown.
    virtual util::Result<void> build_tray(const TraySpec& spec, MenuHandler on_menu) = 0;
    // Applies the changes in order. Never calls the menu handler. Fails for an unknown id (the
    // rest still apply) or when there is no tray.
    virtual util::Result<void> update_menu(const std::vector<MenuItemUpdate>& changes) = 0;

    // ---- services

    // These three touch no window and never reach into the main thread: they act on the
    // calling thread, whichever it is.
    // Opens a URL with the desktop's default handler; refuses what `is_openable_url` refuses.
    virtual util::Result<void> open_url(const std::string& url) = 0;
    // Opens a folder in the desktop's file manager; fails when it is not a folder.
    virtual util::Result<void> open_folder(const std::filesystem::path& folder) = 0;
    // Posts a desktop notification.
    virtual util::Result<void> notify(const std::string& title, const std::string& body) = 0;
    // The path of a file shipped with the application (beside the executable); fails when
    // there is none of that name. Any thread.
    virtual util::Result<std::filesystem::path> resource_path(const std::string& name) = 0;
    // Shows a dialog and returns at once; `on_answer` later receives the index of the button
    // chosen (closing the dialog picks `cancel_button`) on the main thread, exactly once. No
    // nested loop runs: tasks dispatched meanwhile run in their order. Main thread only:
    // elsewhere, or for a dialog without buttons, `on_answer` receives an error at once.
    virtual void ask(const DialogSpec& spec, DialogAnswer on_answer) = 0;

protected:
    // For implementations: hands a page's request to `handler` on the main thread. Requests
    // not from the application's own pages are refused before the handler runs; a command the
    // handler does not take is rejected with "unknown command: <name>"; a handler that throws
    // is a fault (reported) and rejects the request with the exception's text. Main thread only.
    static void dispatch_request(Shell& app, const CommandHandler& handler, const IpcRequest& request,
                                 Resolver resolver);
    // For implementations: delivers an emitted event to the pages. Any thread.
    virtual void send_to_pages(std::string_view name, const Json& payload) = 0;

private:
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;

    struct Listener {
        ListenerId id;
        std::string name;
        std::shared_ptr<EventListener> fn;
    };
    std::mutex listener_mutex_;
    std::vector<Listener> listeners_;
    ListenerId next_listener_ = 1;
};

using AppHandle = std::shared_ptr<Shell>;

}  // namespace corvane::platform
