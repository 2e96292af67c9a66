/*
 * Runs the application's windows on GTK and WebKitGTK with a single main loop. Other threads post
 * work with `dispatch` and `after`, and both go through the loop. `run` records the main thread,
 * queues the creation of the configured windows and the setup hook, and then runs gtk_main.
 * `GtkShell` owns a map of labelled `GtkShellWindow`s, guarded by a mutex. Each window keeps the
 * native widget and web view only on the main thread, and loses them when GTK destroys the window.
 * Every view shares one settings object, and every view after the first is related to the first
 * one.
 */
#include "platform/linux/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "assets.h"
#include "platform/linux/appindicator_tray.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/gtk_shell_boundary.h"
#include "platform/linux/gtk_shell_page.h"
#include "platform/linux/gtk_shell_page_lifecycle.h"
#include "platform/linux/web_environment.h"
#include "util/log.h"

namespace corvane::platform::gtk {

namespace {

// The log target for the shell's warnings and errors.
constexpr const char* kTarget = "corvane_lib::shell";

util::Error gone() { return util::Error("the window is gone"); }
util::Error off_main(const char* what) { return util::Error(fmt::format("{} run on the main thread only", what)); }

// Runs a task of the loop inside a catch boundary: a fault is reported and the loop goes on.
void run_task(const char* what, const std::function<void()>& task) { at_boundary(what, task); }

// The window icon decoded once; nullptr when the embedded PNG does not decode.
GdkPixbuf* window_icon() {
    // The embedded icon is decoded by the first caller only, and the pixbuf is kept for the life
    // of the process. A failed decode is also remembered, as nullptr, and is not retried.
    static GdkPixbuf* icon = [] {
        const auto png = assets::window_icon_png();
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        GdkPixbuf* pixbuf = nullptr;
        if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            // The loader owns the pixbuf it returns, so an extra reference is taken before the
            // loader is unreferenced.
            if (pixbuf != nullptr) g_object_ref(pixbuf);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
        return pixbuf;
    }();
    return icon;
}

// Logical (GDK) to physical pixels and back.
std::int32_t to_physical(int logical, int scale) { return static_cast<std::int32_t>(logical) * scale; }
// Division truncates toward zero, and a scale of zero or below is treated as 1. Example: physical
// 3841 at scale 2 gives logical 1920, and at scale 0 it gives 3841.
int to_logical(std::int32_t physical, int scale) { return static_cast<int>(physical / std::max(scale, 1)); }

// GDK reports monitor geometry in logical pixels. Each coordinate is multiplied by the scale, so a
// 1920×1080 monitor at scale 2 is reported as 3840×2160 at its logical origin times 2.
Monitor describe(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    Monitor out;
    const char* model = gdk_monitor_get_model(monitor);
    out.name = model != nullptr ? model : "";
    out.position = {to_physical(area.x, scale), to_physical(area.y, scale)};
    out.size = {static_cast<std::uint32_t>(to_physical(area.width, scale)),
                static_cast<std::uint32_t>(to_physical(area.height, scale))};
    out.scale_factor = scale;
    return out;
}

class GtkShell;

// One top-level window with its web view. Native objects are touched only on the main thread.
class GtkShellWindow final : public Window {
public:
    // The window holds only a reference to the shell, so it must not outlive it.
    GtkShellWindow(GtkShell& shell, WindowSpec spec) : shell_(shell), spec_(std::move(spec)) {}

    const std::string& label() const override { return spec_.label; }
    const WindowSpec& spec() const { return spec_; }

    util::Result<void> show() override;
    util::Result<void> hide() override;
    util::Result<void> set_focus() override;
    util::Result<void> set_ignore_pointer_events(bool ignore) override;
    util::Result<PhysicalSize> outer_size() override;
    util::Result<void> set_position(PhysicalPosition position) override;
    util::Result<bool> is_visible() override;

    // Main thread only.
    void attach(GtkWidget* window, WebKitWebView* view) {
        window_ = window;
        view_ = view;
    }
    // Called from the widget's "destroy" handler, so later operations return `gone()` instead of
    // touching freed widgets.
    void detach() {
        window_ = nullptr;
        view_ = nullptr;
    }
    GtkWidget* native() const { return window_; }
    WebKitWebView* view() const { return view_; }

private:
    // Runs `op` on the main thread with the native window; `gone()` when it no longer exists.
    template <typename T, typename Op>
    util::Result<T> on_window(Op op);

    GtkShell& shell_;
    WindowSpec spec_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

class GtkShell final : public Shell {
public:
    // The three handlers capture `this`, so they must not outlive the shell.
    explicit GtkShell(GtkShellOptions options) : options_(options) {
        // Links that the locked view refuses to open itself come here. A failure is only logged,
        // because nothing waits on the result.
        open_link_ = [this](const std::string& url) {
            if (auto opened = open_url(url); !opened)
                log::warn(kTarget, "could not open {}: {}", url, opened.error().chain());
        };
        // Page requests are passed to the command hook through `hooks_`, which is read when each
        // request arrives. Requests therefore use the hooks that `run` set.
        bridge_.on_invoke = [this](const IpcRequest& request, Resolver resolver) {
            dispatch_request(*this, hooks_.on_command, request, std::move(resolver));
        };
        bridge_.on_open_url = [this](const std::string& url) { return open_url(url); };
    }

    int run(ShellHooks hooks) override;
    util::Result<void> exit(int code) override;
    // False until `run` has stored its thread id, so before the loop every main-thread-only
    // operation is refused.
    bool is_main_thread() const override { return main_thread_.load() == std::this_thread::get_id(); }
    util::Result<void> dispatch(std::function<void()> task) override;
    util::Result<void> after(std::chrono::milliseconds delay, std::function<void()> task) override;

    util::Result<std::shared_ptr<Window>> build_window(const WindowSpec& spec) override;
    // Any thread. The mutex guards only the map: the shared_ptr that is returned keeps the window
    // object alive, but not its native widget.
    std::shared_ptr<Window> window(const std::string& label) override {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second;
    }

    util::Result<PointerScreen> screen_under_pointer() override;

    util::Result<void> build_tray(const TraySpec& spec, MenuHandler on_menu) override;
    util::Result<void> update_menu(const std::vector<MenuItemUpdate>& changes) override;

    util::Result<void> open_url(const std::string& url) override { return desktop::open_url(url); }
    util::Result<void> open_folder(const std::filesystem::path& folder) override {
        return desktop::open_folder(folder);
    }
    util::Result<void> notify(const std::string& title, const std::string& body) override {
        return desktop::notify(title, body);
    }
    util::Result<std::filesystem::path> resource_path(const std::string& name) override;
    void ask(const DialogSpec& spec, DialogAnswer on_answer) override;

    // Main thread only: the view of a window, or nullptr.
    WebKitWebView* view_of(const std::string& label) {
        // The map only ever holds GtkShellWindow objects, so the static downcast cannot be wrong.
        auto w = std::static_pointer_cast<GtkShellWindow>(window(label));
        return w ? w->view() : nullptr;
    }

protected:
    void send_to_pages(std::string_view name, const Json& payload) override;

private:
    void drain_tasks();
    util::Result<void> create_native_window(const std::shared_ptr<GtkShellWindow>& window);
    WebKitWebContext* web_context();
    WebKitSettings* page_settings();

    GtkShellOptions options_;
    ShellHooks hooks_;
    PageBridgeHandlers bridge_;
    std::function<void(const std::string&)> open_link_;
    std::atomic<std::thread::id> main_thread_{};
    WebKitWebContext* context_ = nullptr;  // main thread only
    // Views built after this one are related to it, so they share its web process. The extra
    // reference keeps it as the anchor even after its window is destroyed.
    WebKitWebView* first_view_ = nullptr;  // main thread only; kept for the life of the shell
    WebKitSettings* settings_ = nullptr;   // main thread only; shared by every view

    std::mutex tasks_mutex_;
    std::deque<std::function<void()>> tasks_;
    // True while one idle source is queued to drain `tasks_`. Many dispatches between two drains
    // then cost only one source.
    bool drain_scheduled_ = false;
    bool loop_running_ = false;
    // Set when `run` leaves gtk_main. After that, `dispatch`, `after` and `exit` all refuse new
    // work.
    bool loop_ended_ = false;
    // Written only on the main thread, by the exit task or a failed setup, and read by `run` after
    // the loop.
    int exit_code_ = 0;

    std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;

    std::unique_ptr<AppIndicatorTray> tray_;  // main thread only
};

// ---- dispatch and the loop

util::Result<void> GtkShell::dispatch(std::function<void()> task) {
    std::lock_guard lock(tasks_mutex_);
    // Checked under the same lock that `run` takes to set the flag, so no task can be queued after
    // the final clear of the queue.
    if (loop_ended_) return util::Error("the event loop has ended");
    tasks_.push_back(std::move(task));
    if (!drain_scheduled_) {
        drain_scheduled_ = true;
        // Always through the loop, never inline: the caller may hold locks, or be the loop's
        // own thread before it runs.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) -> gboolean {
                at_boundary("the main-thread queue", [self] { static_cast<GtkShell*>(self)->drain_tasks(); });
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    return util::ok();
}

void GtkShell::drain_tasks() {
    // The queue is taken whole under the lock and run outside it. A task may then call `dispatch`
    // itself: it finds `drain_scheduled_` false, schedules a new drain, and does not deadlock.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(tasks_mutex_);
        batch.swap(tasks_);
        drain_scheduled_ = false;
    }
    // Each task runs inside its own boundary, so one task that throws does not drop the ones after
    // it in the batch.
    for (auto& task : batch) run_task("a main-thread task", task);
}

util::Result<void> GtkShell::after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(tasks_mutex_);
    if (loop_ended_) return util::Error("the event loop has ended");
    // Negative delays become 0, and delays beyond the range of guint are capped at G_MAXUINT
    // milliseconds. Example: -5 ms fires on the next loop pass.
    const auto ms = static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, G_MAXUINT));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            run_task("a delayed task", *static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return util::ok();
}

int GtkShell::run(ShellHooks hooks) {
    hooks_ = std::move(hooks);
    // This must be set before the first task runs, because `build_window` inside it checks
    // `is_main_thread`.
    main_thread_ = std::this_thread::get_id();
    {
        std::lock_guard lock(tasks_mutex_);
        // From here `exit` is accepted, even before gtk_main starts. Its quit task is queued after
        // the setup task.
        loop_running_ = true;
    }
    bool setup_failed = false;
    // Window creation and setup run as the first queued task, inside the loop, so their callbacks
    // and dialogs already have a running main loop. `setup_failed` is captured by reference, which
    // holds because the task runs before `run` returns.
    auto ready = dispatch([this, &setup_failed] {
        for (const auto& spec : hooks_.windows) {
            // A window that cannot be created is logged and skipped. The other windows and the
            // setup hook still run.
            if (auto built = build_window(spec); !built) {
                log::error(kTarget, "could not create the window \"{}\": {}", spec.label, built.error().chain());
            }
        }
        if (!hooks_.setup) return;
        auto done = util::catch_boundary("the setup hook", [this] { return hooks_.setup(*this); });
        if (!done) {
            log::error(kTarget, "Failed to setup app: error encountered during setup hook: {}", done.error().chain());
            setup_failed = true;
            exit_code_ = 1;
            // A failed setup hook ends the loop at once with exit code 1.
            gtk_main_quit();
        }
    });
    if (!ready) return 1;
    gtk_main();
    std::lock_guard lock(tasks_mutex_);
    // The flags and the cleared queue are set under the lock, so `dispatch`, `after` and `exit`
    // refuse work from here on. Tasks still queued are dropped without running.
    loop_running_ = false;
    loop_ended_ = true;
    tasks_.clear();
    return setup_failed ? 1 : exit_code_;
}

util::Result<void> GtkShell::exit(int code) {
    {
        std::lock_guard lock(tasks_mutex_);
        // Refused before `run` or after the loop has ended, so a quit is never queued for a loop
        // that will not run it.
        if (!loop_running_ || loop_ended_) return util::Error("the event loop is not running");
    }
    // The code is stored and the quit happens on the main thread, in queue order, after any tasks
    // dispatched earlier.
    return dispatch([this, code] {
        exit_code_ = code;
        gtk_main_quit();
    });
}

// ---- windows

WebKitWebContext* GtkShell::web_context() {
    // Created on first use. Only the first view is built with this context: later views take
    // theirs from the related view.
    if (context_ == nullptr) context_ = new_page_context();
    return context_;
}

// One settings object for every view, given at construction: views that share a web process
// must agree on how it draws, from their first load on. They draw with GL compositing: without
// it (policy "never") this WebKit blends each repainted area of a transparent view over what it
// held before, so the indicator's translucent pill and shadow darken with every frame. Nor would
// it make the indicator much cheaper: it saves the compositor thread's share of each frame, but
// the web process's main thread, which takes the levels and paints the bars, costs as much
// either way (about 11 % of a core in all while recording, against 13 to 16 % with GL).
// Compositing only the damaged area (the feature "UseDamagingInformationForCompositing") would
// cut the compositor thread's share by two thirds, but in this WebKit the indicator's bars are then
// never drawn at all.
WebKitSettings* GtkShell::page_settings() {
    if (settings_ == nullptr) {
        settings_ = webkit_settings_new_with_settings("hardware-acceleration-policy",
                                                      WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS, nullptr);
    }
    return settings_;
}

gboolean on_delete_event(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data);

util::Result<std::shared_ptr<Window>> GtkShell::build_window(const WindowSpec& spec) {
    // Main thread only, because the native window is built before this returns.
    if (!is_main_thread()) return off_main("windows");
    auto window = std::make_shared<GtkShellWindow>(*this, spec);
    {
        std::lock_guard lock(windows_mutex_);
        // The label is reserved under the lock first, so a duplicate is refused before any widget
        // exists.
        if (!windows_.emplace(spec.label, window).second) {
            return util::Error(fmt::format("a window labelled \"{}\" already exists", spec.label));
        }
    }
    auto created = create_native_window(window);
    if (!created) {
        std::lock_guard lock(windows_mutex_);
        // If creation fails, the reservation is removed so the label can be used again.
        windows_.erase(spec.label);
        return created.error();
    }
    return std::shared_ptr<Window>(window);
}

// Shared by the delete and focus handlers of one window. The weak_ptr lets an event arrive after
// the window object is gone without keeping that object alive.
struct WindowHookData {
    GtkShell* shell;
    std::weak_ptr<GtkShellWindow> window;
    const ShellHooks* hooks;
};

// Hands a window's event to the window-event hook. A hook that throws is a fault: it is
// reported, and the event goes on as if the hook had left it alone.
void forward_window_event(WindowHookData* data, WindowEvent& event) {
    at_boundary("the window-event hook", [&] {
        auto window = data->window.lock();
        if (window && data->hooks->on_window_event) data->hooks->on_window_event(*window, event);
    });
}

gboolean on_delete_event(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
    WindowEvent event(WindowEventKind::CloseRequested);
    forward_window_event(static_cast<WindowHookData*>(data), event);
    // TRUE stops GTK's default handling, so the window stays open when the hook has prevented the
    // close.
    return event.close_prevented() ? TRUE : FALSE;
}

gboolean on_focus_change(GtkWidget* /*widget*/, GdkEventFocus* focus, gpointer data) {
    WindowEvent event(focus->in ? WindowEventKind::Focused : WindowEventKind::Unfocused);
    forward_window_event(static_cast<WindowHookData*>(data), event);
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
}

util::Result<void> GtkShell::create_native_window(const std::shared_ptr<GtkShellWindow>& window) {
    const WindowSpec& spec = window->spec();
    GtkWidget* native = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(native);
    gtk_window_set_title(win, spec.title.c_str());
    // Logical sizes are rounded to the nearest pixel. Example: a width of 399.5 becomes 400.
    gtk_window_set_default_size(win, static_cast<int>(std::lround(spec.size.width)),
                                static_cast<int>(std::lround(spec.size.height)));
    // A window that must not be resized keeps its size through equal minimum and maximum
    // hints: GTK would size a non-resizable window to its web view's natural size instead.
    std::optional<LogicalSize> min_size = spec.resizable ? spec.min_size : spec.size;
    std::optional<LogicalSize> max_size = spec.resizable ? spec.max_size : spec.size;
    if (min_size || max_size) {
        GdkGeometry geometry{};
        int hints = 0;
        if (min_size) {
            geometry.min_width = static_cast<int>(std::lround(min_size->width));
            geometry.min_height = static_cast<int>(std::lround(min_size->height));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (max_size) {
            geometry.max_width = static_cast<int>(std::lround(max_size->width));
            geometry.max_height = static_cast<int>(std::lround(max_size->height));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    gtk_window_set_deletable(win, spec.closable);
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_accept_focus(win, spec.focused);
    gtk_window_set_focus_on_map(win, spec.focused);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
    if (spec.all_workspaces) gtk_window_stick(win);
    if (spec.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // A window that must not take focus is also marked as a notification, which asks the window
    // manager to treat it as one.
    if (!spec.focused) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    if (spec.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(native);
        // Without an RGBA visual, because no compositing screen is available, the window stays
        // opaque but is still drawn by the app.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(native, rgba);
        gtk_widget_set_app_paintable(native, TRUE);
    }
    if (auto icon = window_icon()) gtk_window_set_icon(win, icon);

    auto* manager = webkit_user_content_manager_new();
    // Views related to the first one share its web process: the two pages cost one process.
    GtkWidget* view_widget =
        first_view_ != nullptr
            ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_, "user-content-manager",
                                      manager, "settings", page_settings(), nullptr))
            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                                      manager, "settings", page_settings(), nullptr));
    // The view keeps the manager it was built with, so the local reference is dropped here.
    g_object_unref(manager);
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
    // The first view built becomes the shell's anchor view, whichever window it belongs to.
    if (first_view_ == nullptr) first_view_ = WEBKIT_WEB_VIEW(g_object_ref(view_widget));
    if (spec.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        // A fully clear background lets the transparent window's visual show through the page.
        webkit_web_view_set_background_color(view, &clear);
    }
    lock_view(view, &open_link_, options_.debug_tools);
    attach_page_bridge(view, spec.label, &bridge_);
    show_script_dialogs(view);
    reload_when_web_process_ends(view);
    gtk_container_add(GTK_CONTAINER(native), view_widget);

    // One hook object serves all three signals. Only the "delete-event" connection frees it, when
    // the widget's handlers are disconnected on destruction.
    auto* hook = new WindowHookData{this, window, &hooks_};
    g_signal_connect_data(
        native, "delete-event", G_CALLBACK(on_delete_event), hook,
        [](gpointer d, GClosure*) { delete static_cast<WindowHookData*>(d); }, GConnectFlags{});
    g_signal_connect(native, "focus-in-event", G_CALLBACK(on_focus_change), hook);
    g_signal_connect(native, "focus-out-event", G_CALLBACK(on_focus_change), hook);
    auto* weak = new std::weak_ptr<GtkShellWindow>(window);
    g_signal_connect_data(
        native, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
            at_boundary("a window's end", [d] {
                // Detaching makes any later operation on the window object return `gone()`. The
                // lock fails without harm if the window object has already been dropped.
                if (auto w = static_cast<std::weak_ptr<GtkShellWindow>*>(d)->lock()) w->detach();
            });
        }),
        weak, [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(d); }, GConnectFlags{});

    // The window is attached before it is shown, so the hooks and operations that a first show
    // triggers find the native widget.
    window->attach(native, view);
    gtk_widget_show(view_widget);
    gtk_widget_realize(native);
    webkit_web_view_load_uri(view, page_uri(spec.page).c_str());
    // Windows with `visible` false are fully built and loaded but stay hidden until `show`.
    if (spec.visible) gtk_widget_show(native);
    return util::ok();
}

template <typename T, typename Op>
util::Result<T> GtkShellWindow::on_window(Op op) {
    // The thread is checked before the widget pointer, because that pointer may only be read on
    // the main thread.
    if (!shell_.is_main_thread()) return off_main("window operations");
    if (window_ == nullptr) return gone();
    return op(GTK_WINDOW(window_));
}

util::Result<void> GtkShellWindow::show() {
    return on_window<void>([this](GtkWindow* w) -> util::Result<void> {
        // A window that may take focus is presented (raised and focused). The others are only
        // mapped, so they do not take focus away from other applications.
        if (spec_.focused) {
            gtk_window_present(w);
        } else {
            gtk_widget_show(GTK_WIDGET(w));
        }
        return util::ok();
    });
}

util::Result<void> GtkShellWindow::hide() {
    return on_window<void>([](GtkWindow* w) -> util::Result<void> {
        gtk_widget_hide(GTK_WIDGET(w));
        return util::ok();
    });
}

util::Result<void> GtkShellWindow::set_focus() {
    return on_window<void>([](GtkWindow* w) -> util::Result<void> {
        gtk_window_present_with_time(w, GDK_CURRENT_TIME);
        return util::ok();
    });
}

util::Result<void> GtkShellWindow::set_ignore_pointer_events(bool ignore) {
    return on_window<void>([ignore](GtkWindow* w) -> util::Result<void> {
        if (ignore) {
            // An empty input region lets every pointer event through to what lies beneath. Passing
            // nullptr restores the default region of the whole window.
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(GTK_WIDGET(w), empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nullptr);
        }
        return util::ok();
    });
}

util::Result<PhysicalSize> GtkShellWindow::outer_size() {
    return on_window<PhysicalSize>([](GtkWindow* w) -> util::Result<PhysicalSize> {
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        int width = 0;
        int height = 0;
        // A shown window reports its frame extents, decorations included. A hidden or unrealized
        // window falls back to its requested size, without a frame.
        if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(w))) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            width = frame.width;
            height = frame.height;
        } else {
            gtk_window_get_size(w, &width, &height);
        }
        if (width <= 0 || height <= 0) return util::Error("the window has no size yet");
        // The logical size is multiplied by the widget's scale. Example: 400×300 at scale 2 gives
        // 800×600.
        return PhysicalSize{static_cast<std::uint32_t>(to_physical(width, scale)),
                            static_cast<std::uint32_t>(to_physical(height, scale))};
    });
}

util::Result<void> GtkShellWindow::set_position(PhysicalPosition position) {
    return on_window<void>([position](GtkWindow* w) -> util::Result<void> {
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        // The physical position is divided by the scale and truncated. Example: (1001, 501) at
        // scale 2 moves the window to logical (500, 250).
        gtk_window_move(w, to_logical(position.x, scale), to_logical(position.y, scale));
        return util::ok();
    });
}

util::Result<bool> GtkShellWindow::is_visible() {
    return on_window<bool>(
        [](GtkWindow* w) -> util::Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
}

// ---- events

// An event emitted once the loop has ended has no page left to reach: it is dropped.
void no_page_left_after_the_loop(const util::Result<void>& /*queued*/) {}

void GtkShell::send_to_pages(std::string_view event, const Json& payload) {
    std::string name(event);
    // The payload is serialized on the calling thread, and invalid UTF-8 is replaced rather than
    // thrown on. Only the finished string is handed to the main thread.
    std::string json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Always queued, even when called from the main thread, so events reach the pages in the order
    // they were sent.
    no_page_left_after_the_loop(dispatch([this, name, json = std::move(json)] {
        std::vector<std::shared_ptr<GtkShellWindow>> targets;
        {
            std::lock_guard lock(windows_mutex_);
            // The windows are copied out under the lock and delivered to outside it, so a page's
            // handling cannot block `window` lookups.
            for (const auto& [label, window] : windows_) targets.push_back(window);
        }
        // Only pages that listen: about thirty levels a second while recording would otherwise
        // wake every page's script for nothing.
        for (const auto& window : targets) {
            WebKitWebView* view = window->view();
            if (view != nullptr && page_listens_to(view, name)) deliver_event(view, name, json);
        }
    }));
}

// ---- displays and pointer

util::Result<PointerScreen> GtkShell::screen_under_pointer() {
    if (!is_main_thread()) return off_main("screen queries");
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return util::Error("no display");
    std::vector<Monitor> monitors;
    std::optional<std::size_t> primary;
    GdkMonitor* main_monitor = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        // The primary's index is taken before the push, so it is the position this monitor is
        // about to get.
        if (monitor == main_monitor) primary = monitors.size();
        monitors.push_back(describe(monitor));
    }
    // With no primary reported, the first monitor stands in for it.
    if (!primary && !monitors.empty()) primary = 0;

    std::optional<PhysicalPosition> pointer;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
        int x = 0;
        int y = 0;
        // GDK gives the pointer in logical screen coordinates. It is scaled by the monitor under
        // it, or by 1 when no monitor contains the point.
        gdk_device_get_position(device, nullptr, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
        pointer = PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
    }
    auto picked = pick_screen(monitors, primary, pointer);
    if (!picked) return util::Error("no display is known");
    return *picked;
}

// ---- tray

util::Result<void> GtkShell::build_tray(const TraySpec& spec, MenuHandler on_menu) {
    if (!is_main_thread()) return off_main("the tray's operations");
    // Only one tray per shell. A second build is refused rather than replacing the first.
    if (tray_) return util::Error("the tray exists already");
    tray_ = TRY(AppIndicatorTray::build(spec, std::move(on_menu)));
    return util::ok();
}

util::Result<void> GtkShell::update_menu(const std::vector<MenuItemUpdate>& changes) {
    if (!is_main_thread()) return off_main("the tray's operations");
    if (!tray_) return util::Error("there is no tray");
    return tray_->update(changes);
}

// ---- services

util::Result<std::filesystem::path> GtkShell::resource_path(const std::string& name) {
    std::error_code ec;
    // Resources are looked up beside the running executable, found through /proc/self/exe.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return util::Error("cannot find the program's folder");
    auto path = exe.parent_path() / name;
    // The path is returned only if something exists there. A failed check counts as missing.
    if (!std::filesystem::exists(path, ec)) return util::Error(fmt::format("no resource named {}", name));
    return path;
}

void GtkShell::ask(const DialogSpec& spec, DialogAnswer on_answer) {
    if (!is_main_thread()) {
        // Off the main thread the callback gets the error at once, on the calling thread.
        on_answer(off_main("dialogs"));
        return;
    }
    desktop::ask(spec, std::move(on_answer));
}

}  // namespace

util::Result<std::shared_ptr<Shell>> create_gtk_shell(GtkShellOptions options) {
    // Once per process; `main` has done it before any thread started.
    web_environment::prepare();
    // Only the X11 backend is allowed: a Wayland session without XWayland fails here instead of
    // running on Wayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        // Whether DISPLAY is set decides the error message: either the named display could not be
        // opened, or there is no X session at all.
        return util::Error(display != nullptr && *display != '\0'
                               ? fmt::format("cannot open the X display \"{}\"", display)
                               : std::string("no X display: Corvane needs an X11 session (DISPLAY is not set)"));
    }
    return std::shared_ptr<Shell>(std::make_shared<GtkShell>(options));
}

WebKitWebView* page_view(Shell& shell, const std::string& label) {
    auto* gtk_shell = dynamic_cast<GtkShell*>(&shell);
    // A shell that is not the GTK one, or a call off the main thread, gets nullptr rather than a
    // view.
    return gtk_shell != nullptr && gtk_shell->is_main_thread() ? gtk_shell->view_of(label) : nullptr;
}

}  // namespace corvane::platform::gtk
