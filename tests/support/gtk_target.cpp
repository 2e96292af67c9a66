/*
 * Runs a GTK window on a thread of its own and lets test threads act on it. The constructor's
 * thread builds the widgets and runs gtk_main. call() wraps work in a packaged task, post() queues
 * it as a GLib idle source, and the caller blocks until the GTK thread has run it. Every reader
 * and writer of the widgets goes through call(). The destructor quits the loop the same way and
 * joins the thread. call() must not run on the GTK thread itself: it would wait for a task that
 * thread can never reach.
 */
#include "support/gtk_target.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace corvane::testing {
namespace {

// A copy of the offers, owned by the clipboard until offer_clear frees it.
struct Offers {
    std::vector<std::pair<std::string, std::string>> items;
};

void offer_get(GtkClipboard*, GtkSelectionData* selection, guint index, gpointer data) {
    // `index` is the info value own_clipboard gave each target: its position in items.
    const auto& [target, bytes] = static_cast<Offers*>(data)->items[index];
    gtk_selection_data_set(selection, gdk_atom_intern(target.c_str(), FALSE), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

// GTK calls this when the clipboard is taken over or cleared.
void offer_clear(GtkClipboard*, gpointer data) { delete static_cast<Offers*>(data); }

}  // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked after every sleep; the result is false only once the deadline has
    // passed.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

GtkTarget::GtkTarget(const std::string& display) {
    std::promise<void> ready;
    // `ready` lives on the constructor's stack, which stays until set_value because the
    // constructor waits on it.
    thread_ = std::thread([this, display, &ready] {
        g_set_prgname("corvane-target");
        gdk_set_allowed_backends("x11");
        int argc = 0;
        char** argv = nullptr;
        // Set before gtk_init so GDK opens this display; it changes DISPLAY for the whole process.
        setenv("DISPLAY", display.c_str(), 1);
        gtk_init(&argc, &argv);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 480, 240);
        gtk_window_move(GTK_WINDOW(window_), 20, 20);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        entry_ = gtk_entry_new();
        text_view_ = gtk_text_view_new();
        gtk_box_pack_start(GTK_BOX(box), entry_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), text_view_, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box);
        gtk_widget_show_all(window_);
        // Signalled after the widgets exist, so the pointers are set before any call() reaches
        // them.
        ready.set_value();
        gtk_main();
        // Nothing of the process stays connected to the server, which may be stopped next: on a
        // connection that outlives it, any later request ends the process through GDK's
        // handler of a broken connection (exit status 1).
        gtk_widget_destroy(window_);
        gdk_display_close(gdk_display_get_default());
    });
    ready.get_future().wait();
}

GtkTarget::~GtkTarget() {
    // Posted through call(), so the quit runs on the GTK thread and gtk_main returns.
    call([] {
        gtk_main_quit();
        return 0;
    });
    thread_.join();
}

void GtkTarget::post(std::function<void()> f) {
    // GLib deletes the copy through the destroy callback once the source has run, since it returns
    // G_SOURCE_REMOVE, or when the source is dropped unrun.
    auto* heap = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

unsigned long GtkTarget::xid() {
    return call([this] { return static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window_))); });
}

bool GtkTarget::focus(GtkWidget* widget) {
    // Fetched before the next call(): calling xid() inside it would make the GTK thread wait on
    // itself.
    const unsigned long window = xid();
    call([this, window, widget] {
        Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        // No window manager runs: set the focus, and _NET_ACTIVE_WINDOW as a manager would.
        XRaiseWindow(display, window);
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        // Xlib takes format-32 data as longs, hence the unsigned long.
        XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&window), 1);
        XFlush(display);
        gtk_widget_grab_focus(widget);
        return 0;
    });
    // Each poll is a call() onto the GTK thread, within eventually's default 5 seconds.
    return eventually([&] {
        return call(
            [this, widget] { return gtk_window_is_active(GTK_WINDOW(window_)) && gtk_widget_has_focus(widget); });
    });
}

std::string GtkTarget::entry_text() {
    return call([this] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry_))); });
}

std::string GtkTarget::text_view_text() {
    return call([this] {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text_view_));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        // The returned copy is allocated by GTK and freed with g_free below.
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string out(text);
        g_free(text);
        return out;
    });
}

void GtkTarget::clear_texts() {
    call([this] {
        gtk_entry_set_text(GTK_ENTRY(entry_), "");
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text_view_)), "", 0);
        return 0;
    });
}

void GtkTarget::own_clipboard(std::vector<std::pair<std::string, std::string>> offers) {
    // Capturing by reference is possible because call() blocks until the task has run.
    call([&offers] {
        std::vector<GtkTargetEntry> targets;
        for (std::size_t i = 0; i < offers.size(); ++i) {
            targets.push_back({const_cast<gchar*>(offers[i].first.c_str()), 0, static_cast<guint>(i)});
        }
        // The bytes must outlive this call, until GTK asks for them or clears the offer.
        auto* data = new Offers{offers};
        // The target names must outlive the call only for its duration.
        gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets.data(),
                                    static_cast<guint>(targets.size()), offer_get, offer_clear, data);
        return 0;
    });
}

}  // namespace corvane::testing
