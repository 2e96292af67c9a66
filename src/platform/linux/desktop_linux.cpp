#include "platform/linux/desktop_linux.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <mutex>

#include "util/log.h"

namespace corvane::platform::desktop {

namespace {

util::Error from_gerror(const std::string& what, GError* error) {
    util::Error out(what, util::Error(error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    return out;
}

util::Result<void> launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return from_gerror(fmt::format("could not open {}", uri), error);
    }
    return util::ok();
}

}  // namespace

util::Result<void> open_url(const std::string& url) {
    if (!is_openable_url(url)) {
        return util::Error(fmt::format("refused to open \"{}\": only mailto:, tel:, http: and https: addresses are opened", url));
    }
    return launch_default(url);
}

util::Result<void> open_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return util::Error(fmt::format("not a folder: {}", folder.string()));
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto launched = launch_default(uri);
    g_free(uri);
    return launched;
}

util::Result<void> notify(const std::string& title, const std::string& body) {
    static std::once_flag once;
    std::call_once(once, [] { notify_init("Corvane"); });
    if (!notify_is_initted()) return util::Error("desktop notifications are not available");
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) return from_gerror("could not show a notification", error);
    return util::ok();
}

util::Result<std::size_t> message_dialog(const DialogSpec& spec) {
    if (spec.buttons.empty()) return util::Error("a dialog needs at least one button");
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (spec.level == DialogSpec::Level::Warning) type = GTK_MESSAGE_WARNING;
    if (spec.level == DialogSpec::Level::Error) type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", spec.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    for (std::size_t i = 0; i < spec.buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[i].c_str(), static_cast<gint>(i));
    }
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (response < 0 || static_cast<std::size_t>(response) >= spec.buttons.size()) {
        // Closed without a button (window manager, Escape).
        return std::min(spec.cancel_button.value_or(spec.buttons.size() - 1), spec.buttons.size() - 1);
    }
    return static_cast<std::size_t>(response);
}

}  // namespace corvane::platform::desktop
