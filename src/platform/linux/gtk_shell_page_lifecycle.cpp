#include "platform/linux/gtk_shell_page_lifecycle.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/gtk_shell_boundary.h"
#include "platform/linux/gtk_shell_page.h"
#include "util/log.h"

namespace corvane::platform::gtk {

namespace {

constexpr const char* kTarget = "corvane_lib::shell";

// A page's script dialog while its message box is open. WebKit keeps the page waiting until
// the dialog is closed; the box answers through its "response" signal, never a nested loop.
struct PendingDialog {
    WebKitScriptDialog* dialog;
    GtkWidget* entry;  // the prompt's text field, or null
};

void answer_script_dialog(GtkDialog* box, gint response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    const bool accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(pending->dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(pending->dialog, accepted);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // A cancelled prompt answers null, as a browser's does.
            if (accepted) {
                webkit_script_dialog_prompt_set_text(pending->dialog, gtk_entry_get_text(GTK_ENTRY(pending->entry)));
            }
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            break;
    }
    webkit_script_dialog_close(pending->dialog);
    webkit_script_dialog_unref(pending->dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer /*data*/) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    // A fault while reading the message still shows the box (the page waits for its answer).
    const std::string text = at_boundary("a page's script dialog", std::string(kElided), [dialog] {
        return script_dialog_text(webkit_script_dialog_get_message(dialog));
    });
    GtkWidget* box =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                               question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), kAppName);
    const bool over_parent = parent != nullptr && gtk_widget_get_visible(GTK_WIDGET(parent));
    gtk_window_set_position(GTK_WINDOW(box), over_parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    auto* pending = new PendingDialog{webkit_script_dialog_ref(dialog), nullptr};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        pending->entry = gtk_entry_new();
        const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
        gtk_entry_set_text(GTK_ENTRY(pending->entry), initial != nullptr ? initial : "");
        gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), pending->entry);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    g_signal_connect(box, "response", G_CALLBACK(answer_script_dialog), pending);
    gtk_widget_show_all(box);
    return TRUE;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "went over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was ended by the application";
    }
    return "ended";
}

// What a view's page went through, per view: the last of the app's pages it showed, and when
// its web process last ended (a page that brings its process down each time it loads is not
// loaded again and again).
struct PageProcess {
    std::string page;
    std::deque<std::chrono::steady_clock::time_point> ends;
    bool end_reported = false;  // WebKit told the view of the last end
    bool check_pending = false;
    bool left_down = false;  // ended too often: not loaded again until it is shown or the minute passed
    guint retry = 0;         // the timer that loads a page left down once the minute has passed
};
constexpr const char* kPageProcessKey = "corvane-page-process";
constexpr std::size_t kMaxReloads = 3;
constexpr auto kReloadWindow = std::chrono::minutes(1);

PageProcess& page_process_of(WebKitWebView* view) {
    return *static_cast<PageProcess*>(g_object_get_data(G_OBJECT(view), kPageProcessKey));
}

// Loads a page that was left down, because `why`. Nothing for a page that is up.
void bring_back(WebKitWebView* view, const char* why) {
    auto& state = page_process_of(view);
    if (!state.left_down) return;
    state.left_down = false;
    if (state.retry != 0) g_source_remove(std::exchange(state.retry, 0));
    log::info(kTarget, "loading {} again: {}", state.page, why);
    webkit_web_view_load_uri(view, state.page.c_str());
}

// Leaves a page whose process ended too often down until its window is next shown, or until
// the oldest of its ends is a minute old.
void leave_down(WebKitWebView* view, std::chrono::steady_clock::duration until_the_minute_passed) {
    auto& state = page_process_of(view);
    state.left_down = true;
    if (state.retry != 0) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until_the_minute_passed).count();
    state.retry = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(ms, 0)),
        [](gpointer data) -> gboolean {
            at_boundary("a page left down", [v = static_cast<WebKitWebView*>(data)] {
                page_process_of(v).retry = 0;
                bring_back(v, "a minute has passed since the first of those ends");
            });
            return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
}

// Loads the view's page again after its web process ended for `why`, unless it ended too often.
void load_again(WebKitWebView* view, const std::string& why) {
    auto& state = page_process_of(view);
    const std::string uri = state.page.empty() ? "(no page)" : state.page;
    const auto now = std::chrono::steady_clock::now();
    while (!state.ends.empty() && now - state.ends.front() > kReloadWindow) state.ends.pop_front();
    state.ends.push_back(now);
    if (state.ends.size() > kMaxReloads && !state.page.empty()) {
        log::error(kTarget,
                   "the web process of {} {}; it ended {} times within a minute, so the page is loaded again when "
                   "its window is next shown, or once the minute has passed",
                   uri, why, state.ends.size());
        leave_down(view, state.ends.front() + kReloadWindow - now);
        return;
    }
    log::error(kTarget, "the web process of {} {}; loading the page again", uri, why);
    // The page's own address: a page that had not committed yet has nothing to reload.
    if (!state.page.empty()) webkit_web_view_load_uri(view, state.page.c_str());
}

void after_termination(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
    auto& state = page_process_of(view);
    state.end_reported = true;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {  // ended on purpose: the view is going away
        log::info(kTarget, "the web process of {} {}", state.page.empty() ? "(no page)" : state.page,
                  termination_reason(reason));
        return;
    }
    load_again(view, termination_reason(reason));
}

// WebKit ends a web process for some reasons without telling the view (it reloads a view it
// ended that way only once the view is shown): the view's address is then cleared, and a hidden
// page stays dead, with every script call to it refused. Seen when a busy machine started the
// app's two pages at once. The address is looked at once the loop is idle, after whatever told
// the view of the end.
void look_at_address(WebKitWebView* view) {
    auto& state = page_process_of(view);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && is_own_page_uri(uri)) {
        state.page = uri;
        state.end_reported = false;
        return;
    }
    if ((uri != nullptr && *uri != '\0') || state.page.empty() || state.check_pending) return;
    state.check_pending = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            at_boundary("a page's web process", [v = static_cast<WebKitWebView*>(data)] {
                auto& watched = page_process_of(v);
                watched.check_pending = false;
                const char* now = webkit_web_view_get_uri(v);
                if (!watched.end_reported && (now == nullptr || *now == '\0')) load_again(v, "ended without a word");
            });
            return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
}

void reload_after_termination(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    at_boundary("a page's web process", [&] { after_termination(view, reason); });
}

void check_address(WebKitWebView* view, GParamSpec*, gpointer) {
    at_boundary("a page's address", [view] { look_at_address(view); });
}

void load_when_shown(GtkWidget* view, gpointer) {
    at_boundary("a page shown", [view] { bring_back(WEBKIT_WEB_VIEW(view), "its window is shown"); });
}

}  // namespace

std::string script_dialog_text(std::string_view message) {
    std::size_t chars = 0;
    std::size_t lines = 1;
    for (std::size_t at = 0; at < message.size(); ++at) {
        const unsigned char byte = static_cast<unsigned char>(message[at]);
        if ((byte & 0xC0) == 0x80) continue;  // inside a character
        const bool new_line = byte == '\n';
        if (chars == kMaxDialogChars || (new_line && lines == kMaxDialogLines)) {
            return std::string(message.substr(0, at)) + std::string(kElided);
        }
        ++chars;
        if (new_line) ++lines;
    }
    return std::string(message);
}

void show_script_dialogs(WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(show_script_dialog), nullptr);
}

void reload_when_web_process_ends(WebKitWebView* view) {
    g_object_set_data_full(G_OBJECT(view), kPageProcessKey, new PageProcess,
                           [](gpointer p) { delete static_cast<PageProcess*>(p); });
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(reload_after_termination), nullptr);
    g_signal_connect(view, "notify::uri", G_CALLBACK(check_address), nullptr);
    g_signal_connect(view, "map", G_CALLBACK(load_when_shown), nullptr);
}

}  // namespace corvane::platform::gtk
