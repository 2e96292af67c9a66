// A small GTK application that stands for "whatever app has the focus" in the end-to-end test.
//
// It shows one text field that takes the keyboard focus, and writes the field's text to
// `<state>/text` (atomically) whenever it changes. Commands arrive one per line on standard
// input:
//   set <text>        replace the field's text
//   select-all        select the whole field (the selection command mode rewrites)
//   copy <text>       put <text> on the CLIPBOARD, owned by this application
//   copy-html <html>  the same as text/html and plain text (the HTML as its plain form)
//   focus             raise the window and take the keyboard focus back (another window took it)
// After each command it writes `<state>/done` with the command's sequence number, so the test
// knows the command has run. `<state>/ready` appears once the window is mapped and focused.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Target {
    std::string state_dir;
    GtkWidget* entry = nullptr;
    int commands_done = 0;
    std::string html;  // the text/html form offered with copy-html
};

void write_state(const Target& target, const char* name, const std::string& content) {
    const std::string path = target.state_dir + "/" + name;
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::rename(tmp.c_str(), path.c_str());
}

void on_changed(GtkEditable* editable, gpointer data) {
    auto* target = static_cast<Target*>(data);
    write_state(*target, "text", gtk_entry_get_text(GTK_ENTRY(editable)));
}

void serve_html(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    const auto* target = static_cast<Target*>(data);
    if (info == 1) {
        gtk_selection_data_set(selection, gdk_atom_intern_static_string("text/html"), 8,
                               reinterpret_cast<const guchar*>(target->html.data()),
                               static_cast<gint>(target->html.size()));
    } else {
        gtk_selection_data_set_text(selection, target->html.c_str(), static_cast<gint>(target->html.size()));
    }
}

void clear_html(GtkClipboard*, gpointer) {}

void run_command(Target& target, const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (verb == "set") {
        gtk_entry_set_text(GTK_ENTRY(target.entry), arg.c_str());
    } else if (verb == "select-all") {
        gtk_widget_grab_focus(target.entry);
        gtk_editable_select_region(GTK_EDITABLE(target.entry), 0, -1);
    } else if (verb == "copy") {
        gtk_clipboard_set_text(clipboard, arg.c_str(), static_cast<gint>(arg.size()));
        gtk_clipboard_store(clipboard);
    } else if (verb == "focus") {
        GtkWidget* window = gtk_widget_get_toplevel(target.entry);
        gdk_window_raise(gtk_widget_get_window(window));
        gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
        gtk_widget_grab_focus(target.entry);
    } else if (verb == "copy-html") {
        target.html = arg;
        static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/html"), 0, 1},
                                                 {const_cast<gchar*>("UTF8_STRING"), 0, 2},
                                                 {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 2},
                                                 {const_cast<gchar*>("text/plain"), 0, 2}};
        gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), serve_html, clear_html, &target);
    }
    write_state(target, "done", std::to_string(++target.commands_done));
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
    auto* target = static_cast<Target*>(data);
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    std::string text(line, length);
    g_free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    run_command(*target, text);
    return G_SOURCE_CONTINUE;
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* target = static_cast<Target*>(data);
    // No window manager runs under Xvfb: take the X input focus ourselves, as a window manager
    // would give it to a freshly opened window.
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(target->entry);
    write_state(*target, "ready", "1");
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STATE_DIR\n", argv[0]);
        return 2;
    }
    Target target;
    target.state_dir = argv[1];
    write_state(target, "text", "");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Target");
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 80);
    gtk_window_move(GTK_WINDOW(window), 40, 40);
    target.entry = gtk_entry_new();
    gtk_container_set_border_width(GTK_CONTAINER(window), 16);
    gtk_container_add(GTK_CONTAINER(window), target.entry);
    g_signal_connect(target.entry, "changed", G_CALLBACK(on_changed), &target);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), &target);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &target);

    gtk_widget_show_all(window);
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
