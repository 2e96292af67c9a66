/*
 * Desktop services for the GTK shell: opening URLs and folders with the desktop's default handler
 * through GIO, posting libnotify notifications, and showing message dialogs that answer through a
 * callback. URLs and folders both go through `launch_default`, which removes some environment
 * variables from the launched program's environment. Errors from GLib are wrapped by
 * `from_gerror`, which takes ownership of and frees the GError. Dialogs return at once. Their
 * answer comes later from the "response" signal, on the main loop.
 */
#include "platform/linux/desktop_linux.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <mutex>

#include "platform/linux/process_environment.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::platform::desktop {

namespace {

// Takes ownership of `error` and frees it. The message is copied into the nested error first, so
// the freed memory is never read afterwards.
util::Error from_gerror(const std::string& what, GError* error) {
    util::Error out(what, util::Error(error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    return out;
}

util::Result<void> launch_default(const std::string& uri) {
    GAppLaunchContext* context = g_app_launch_context_new();
    // Each name in set_for_own_processes_only is unset in the launch context, so the opened
    // handler does not inherit it.
    for (const auto& name : process_environment::set_for_own_processes_only())
        g_app_launch_context_unsetenv(context, name.c_str());
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    g_object_unref(context);
    if (!launched) return from_gerror(fmt::format("could not open {}", uri), error);
    return util::ok();
}

}  // namespace

util::Result<void> open_url(const std::string& url) {
    if (!is_openable_url(url)) {
        return util::Error(
            fmt::format("refused to open \"{}\": only mailto:, tel:, http: and https: addresses are opened", url));
    }
    return launch_default(url);
}

util::Result<void> open_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // A path whose type cannot be read, or that does not exist, counts as "not a folder", because
    // the error code only stops an exception.
    if (!std::filesystem::is_directory(folder, ec))
        return util::Error(fmt::format("not a folder: {}", folder.string()));
    GFile* file = g_file_new_for_path(folder.c_str());
    // The folder is turned into a file: URI so that it opens through the same default-handler path
    // as an address.
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto launched = launch_default(uri);
    g_free(uri);
    return launched;
}

util::Result<void> notify(const std::string& title, const std::string& body) {
    static std::once_flag once;
    // Initialisation is tried only once per process. If it failed, every later call gets the error
    // below without trying again.
    std::call_once(once, [] { notify_init("Corvane"); });
    if (!notify_is_initted()) return util::Error("desktop notifications are not available");
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) return from_gerror("could not show a notification", error);
    return util::ok();
}

void ask(const DialogSpec& spec, DialogAnswer on_answer) {
    if (spec.buttons.empty()) {
        on_answer(util::Error("a dialog needs at least one button"));
        return;
    }
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (spec.level == DialogSpec::Level::Warning) type = GTK_MESSAGE_WARNING;
    if (spec.level == DialogSpec::Level::Error) type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", spec.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    for (std::size_t i = 0; i < spec.buttons.size(); ++i) {
        // The buttons' indices serve as their GTK response ids, so a response from 0 to n-1 names
        // the button chosen.
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[i].c_str(), static_cast<gint>(i));
    }
    struct Pending {
        std::size_t buttons;
        std::size_t cancel;
        DialogAnswer on_answer;
    };
    // Heap data kept alive as long as the "response" connection. The destroy notify frees it when
    // the dialog is destroyed.
    auto* pending = new Pending{spec.buttons.size(), cancel_choice(spec), std::move(on_answer)};
    // "response" comes once per button press or close; the dialog is destroyed on the first one.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // The callback is taken out of Pending, so even if "response" came again it could only
            // answer once.
            DialogAnswer answer = std::exchange(p->on_answer, nullptr);
            const bool chosen = response >= 0 && static_cast<std::size_t>(response) < p->buttons;
            // Responses below zero, such as the one sent when the window is closed, become the
            // cancel choice. Example: with two buttons, a close gives the negative delete-event
            // response, and `cancel_choice(spec)` is reported.
            const std::size_t choice = chosen ? static_cast<std::size_t>(response) : p->cancel;
            // The dialog is destroyed before the answer runs, so a callback that opens another
            // dialog never finds this one still on screen.
            gtk_widget_destroy(GTK_WIDGET(self));
            if (!answer) return;
            if (auto done = util::catch_boundary("the dialog's answer", [&] { answer(choice); }); !done) {
                log::error("corvane_lib::shell", "{}", done.error().chain());
            }
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
    gtk_widget_show_all(dialog);
}

}  // namespace corvane::platform::desktop
