#include "platform/linux/gtk_shell_page.h"

#include <libsoup/soup.h>

#include <memory>
#include <utility>

#include "assets.h"
#include "util/log.h"

namespace corvane::platform::gtk {

namespace {

constexpr const char* kTarget = "corvane_lib::shell";
constexpr const char* kHandlerName = "corvane";

// Runs at document start in every frame, before the page's own scripts.
// - Top frame: replies travel as JSON text, because WebKit carries an object reply across
//   processes without its key order; the wrapper parses the text, so the page's promise
//   resolves with the reply value in its original order, and rejects with the plain error text.
// - Sub-frame: postMessage is replaced, for good, by a refusal, so only the top-level page
//   reaches the shell (a message itself carries no frame of origin).
constexpr const char* kDocumentStartScript =
    "(() => {"
    "  const handler = window.webkit && window.webkit.messageHandlers.corvane;"
    "  if (!handler) return;"
    "  const proto = Object.getPrototypeOf(handler);"
    "  const post = proto.postMessage;"
    "  const value = window === window.top"
    "    ? function (message) {"
    "        return post.call(this, message).then("
    "          text => text === undefined ? null : JSON.parse(text),"
    "          error => Promise.reject(error instanceof Error ? error.message : String(error)));"
    "      }"
    "    : () => Promise.reject('refused: a sub-frame cannot reach the shell');"
    "  const lock = {value, writable: false, configurable: false};"
    "  Object.defineProperty(proto, 'postMessage', lock);"
    "  if (window !== window.top) Object.defineProperty(handler, 'postMessage', lock);"
    "})();";

// Body of the event call; `name` and `payload` arrive as arguments.
constexpr const char* kEventBody =
    "window.__corvane_event && window.__corvane_event(name, JSON.parse(payload));";

void serve_asset(WebKitURISchemeRequest* request, gpointer /*user_data*/) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<assets::Served> served;
    if (is_own_page_uri(uri) && path != nullptr) served = assets::serve(path);
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = served->body.size();
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string type(served->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The page's JavaScript context, kept alive while a reply is outstanding.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const util::Result<Json>& result) {
        if (!result) {
            webkit_script_message_reply_return_error_message(reply, result.error().outer().c_str());
            return;
        }
        const std::string text = result.value().dump(-1, ' ', false, Json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

struct BridgeBinding {
    std::string label;
    const PageBridgeHandlers* handlers;
    WebKitWebView* view;
};

// Answers on the main thread whichever thread resolves; the reply objects are not thread-safe.
Resolver make_resolver(std::shared_ptr<PendingReply> pending) {
    return Resolver([pending](util::Result<Json> result) {
        auto task = new std::pair<std::shared_ptr<PendingReply>, util::Result<Json>>(pending, std::move(result));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<std::pair<std::shared_ptr<PendingReply>, util::Result<Json>>*>(data);
                t->first->answer(t->second);
                return G_SOURCE_REMOVE;
            },
            task, [](gpointer data) { delete static_cast<std::pair<std::shared_ptr<PendingReply>, util::Result<Json>>*>(data); });
    });
}

gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    auto* binding = static_cast<BridgeBinding*>(user_data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    const char* view_uri = webkit_web_view_get_uri(binding->view);
    const bool own_page = view_uri != nullptr && is_own_page_uri(view_uri);
    if (!own_page) {
        log::warn(kTarget, "refused a message to the shell from {}", view_uri ? view_uri : "(no page)");
        pending->answer(util::Error("refused: the page is not the application's own"));
        return TRUE;
    }

    char* json_text = jsc_value_to_json(value, 0);
    auto message = util::parse_strict(json_text != nullptr ? json_text : "null");
    g_free(json_text);
    if (!message || !message->is_object() || !message->contains("type") || !(*message)["type"].is_string()) {
        pending->answer(util::Error("malformed message to the shell"));
        return TRUE;
    }
    const Json& msg = *message;
    const std::string type = msg["type"].get<std::string>();
    if (type == "invoke" && msg.contains("cmd") && msg["cmd"].is_string()) {
        IpcRequest request;
        request.command = msg["cmd"].get<std::string>();
        if (msg.contains("args") && msg["args"].is_object()) request.args = msg["args"];
        request.window = binding->label;
        request.from_own_page = own_page;
        binding->handlers->on_invoke(request, make_resolver(pending));
    } else if (type == "open_url" && msg.contains("url") && msg["url"].is_string()) {
        auto opened = binding->handlers->on_open_url(msg["url"].get<std::string>());
        pending->answer(opened ? util::Result<Json>(Json(nullptr)) : util::Result<Json>(opened.error()));
    } else {
        pending->answer(util::Error("malformed message to the shell"));
    }
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: use it
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    const std::string uri = uri_c != nullptr ? uri_c : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    const bool followed_link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (followed_link && webkit_navigation_action_is_user_gesture(action) && is_openable_url(uri)) {
        (*static_cast<const std::function<void(const std::string&)>*>(user_data))(uri);
    } else {
        log::warn(kTarget, "refused navigation to {}", uri);
    }
    return TRUE;
}

gboolean deny_permission(WebKitWebView* /*view*/, WebKitPermissionRequest* request, gpointer /*data*/) {
    log::info(kTarget, "denied a page's permission request ({})", G_OBJECT_TYPE_NAME(request));
    webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace

std::string page_uri(std::string_view page) {
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return std::string(kOrigin) + "/" + std::string(page);
}

bool is_own_page_uri(std::string_view uri) {
    return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/';
}

void register_asset_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void attach_page_bridge(WebKitWebView* view, const std::string& window_label, const PageBridgeHandlers* handlers) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* guard = webkit_user_script_new(kDocumentStartScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, guard);
    webkit_user_script_unref(guard);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
    auto* binding = new BridgeBinding{window_label, handlers, view};
    g_signal_connect_data(manager, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message),
                          binding, [](gpointer data, GClosure*) { delete static_cast<BridgeBinding*>(data); },
                          GConnectFlags{});
}

void lock_view(WebKitWebView* view, const std::function<void(const std::string&)>* open_link, bool debug_tools) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<void*>(static_cast<const void*>(open_link)));
    g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view, "show-notification",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNotification*, gpointer) -> gboolean { return TRUE; }), nullptr);
    if (!debug_tools) {
        g_signal_connect(view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                        -> gboolean { return TRUE; }),
                         nullptr);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, debug_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
}

void deliver_event(WebKitWebView* view, const std::string& name, const std::string& payload_json) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "name", g_variant_new_string(name.c_str()));
    g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(view, kEventBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

}  // namespace corvane::platform::gtk
