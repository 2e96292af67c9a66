#include "platform/linux/gtk_shell_page.h"

#include <libsoup/soup.h>

#include <memory>
#include <set>
#include <utility>

#include "assets.h"
#include "platform/linux/gtk_shell_boundary.h"
#include "util/log.h"

namespace corvane::platform::gtk {

namespace {

constexpr const char* kTarget = "corvane_lib::shell";
constexpr const char* kHandlerName = "corvane";
// The script world that holds the message handler. Page scripts run in the main world and
// cannot reach another world's objects: only the forwarder below, which WebKit runs in the top
// frame alone, can post to the shell.
constexpr const char* kBridgeWorld = "corvane-bridge";

// The bridge world's forwarder, at document start in the top frame only. It takes the page's
// requests from DOM events on the document (the one thing the two worlds share), posts them
// with the address of its own document, and answers with a reply event. Once the page has held
// a frame, an object or an embed it refuses, for the rest of that document's life: a frame of
// the app's own origin could otherwise use the top page's bridge, even after removing its own
// element (a test of the frames present at the time of the request would miss it). Insertions
// are read from the observer's queue at the request itself, as the frame's script may remove
// its element and post before the observer's callback ever runs. Replies travel as JSON text,
// because WebKit carries an object reply across processes without its key order.
constexpr const char* kForwarderScript = R"js((() => {
  if (window !== window.top) return;
  const handler = window.webkit.messageHandlers.corvane;
  const post = handler.postMessage.bind(handler);
  const doc = document;
  const embedding = 'iframe, frame, object, embed';
  let heldFrame = false;
  const holdsEmbedding = (node) => node.nodeType === Node.ELEMENT_NODE &&
      (node.matches(embedding) || node.querySelector(embedding) !== null);
  const note = (records) => {
    for (const record of records) {
      for (const node of record.addedNodes) heldFrame = heldFrame || holdsEmbedding(node);
    }
  };
  const watch = new MutationObserver(note);
  watch.observe(doc, {childList: true, subtree: true});
  const reply = (id, body) => doc.dispatchEvent(
      new CustomEvent('corvane-bridge-reply', {detail: JSON.stringify(Object.assign({id}, body))}));
  doc.addEventListener('corvane-bridge-request', (event) => {
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (typeof request !== 'object' || request === null || typeof request.id !== 'number') return;
    event.stopImmediatePropagation();
    note(watch.takeRecords());
    heldFrame = heldFrame || window.length !== 0;
    if (heldFrame) {
      reply(request.id, {error: 'refused: a page with frames cannot reach the shell'});
      return;
    }
    post({frame: doc.URL, message: request.message}).then(
        text => reply(request.id, {value: text === undefined ? 'null' : text}),
        error => reply(request.id, {error: error instanceof Error ? error.message : String(error)}));
  }, true);
})();)js";

// The page's side, in the main world at document start, top frame only: the
// window.webkit.messageHandlers.corvane.postMessage that the page's scripts call. It resolves
// with the reply value in its original key order and rejects with the plain error text.
// Sub-frames get no bridge at all.
constexpr const char* kPageScript = R"js((() => {
  if (window !== window.top) return;
  const doc = document;
  const pending = new Map();
  let next = 0;
  doc.addEventListener('corvane-bridge-reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const settle = reply && pending.get(reply.id);
    if (!settle) return;
    pending.delete(reply.id);
    event.stopImmediatePropagation();
    if ('error' in reply) settle.reject(String(reply.error));
    else settle.resolve(JSON.parse(reply.value));
  }, true);
  const corvane = Object.freeze({
    postMessage(message) {
      return new Promise((resolve, reject) => {
        let detail;
        try { detail = JSON.stringify({id: ++next, message}); } catch (e) { reject(String(e)); return; }
        pending.set(next, {resolve, reject});
        doc.dispatchEvent(new CustomEvent('corvane-bridge-request', {detail}));
      });
    },
  });
  const webkit = Object.freeze({messageHandlers: Object.freeze({corvane})});
  Object.defineProperty(window, 'webkit', {value: webkit, writable: false, configurable: false});
})();)js";

// Body of the event call; `name` and `payload` arrive as arguments.
constexpr const char* kEventBody = "window.__corvane_event && window.__corvane_event(name, JSON.parse(payload));";

void serve_asset(WebKitURISchemeRequest* request, gpointer /*user_data*/) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A fault while looking the file up serves nothing: the request still ends.
    auto served = at_boundary("serving a page's file", std::optional<assets::Served>(), [&] {
        return is_own_page_uri(uri) && path != nullptr ? assets::serve(path) : std::nullopt;
    });
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = served->body.size();
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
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

    // The first answer goes to the page; later ones (a handler that answered, then failed) are
    // dropped.
    void answer(const util::Result<Json>& result) {
        if (std::exchange(answered, true)) return;
        if (!result) {
            webkit_script_message_reply_return_error_message(reply, result.error().outer().c_str());
            return;
        }
        const std::string text = result.value().dump(-1, ' ', false, Json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

private:
    bool answered = false;
};

// The event names the view's current document listens to, as its bridge reports them. A new
// document starts with none. Main thread only.
struct PageListeners {
    std::set<std::string, std::less<>> names;
};
constexpr const char* kListenersKey = "corvane-page-listeners";

PageListeners* listeners_of(WebKitWebView* view) {
    auto* held = static_cast<std::shared_ptr<PageListeners>*>(g_object_get_data(G_OBJECT(view), kListenersKey));
    return held != nullptr ? held->get() : nullptr;
}

void forget_listeners(WebKitWebView* view) {
    at_boundary("a page's new document", [view] { listeners_of(view)->names.clear(); });
}

struct BridgeBinding {
    std::string label;
    const PageBridgeHandlers* handlers;
    WebKitWebView* view;
    std::shared_ptr<PageListeners> listeners;
};

// Answers on the main thread whichever thread resolves; the reply objects are not thread-safe.
Resolver make_resolver(std::shared_ptr<PendingReply> pending) {
    return Resolver([pending](util::Result<Json> result) {
        auto task = new std::pair<std::shared_ptr<PendingReply>, util::Result<Json>>(pending, std::move(result));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<std::pair<std::shared_ptr<PendingReply>, util::Result<Json>>*>(data);
                at_boundary("a command's reply", [t] { t->first->answer(t->second); });
                return G_SOURCE_REMOVE;
            },
            task,
            [](gpointer data) {
                delete static_cast<std::pair<std::shared_ptr<PendingReply>, util::Result<Json>>*>(data);
            });
    });
}

// The address of the document that posted (the forwarder's own), or "" when the envelope is not
// the forwarder's.
std::string sending_frame(const Json& envelope) {
    if (!envelope.is_object() || !envelope.contains("frame") || !envelope["frame"].is_string()) return "";
    return envelope["frame"].get<std::string>();
}

// Reads a page's message and hands it on; answers through `pending`, now or later.
void take_message(const BridgeBinding* binding, JSCValue* value, const std::shared_ptr<PendingReply>& pending) {
    char* json_text = jsc_value_to_json(value, 0);
    auto envelope = util::parse_strict(json_text != nullptr ? json_text : "null");
    g_free(json_text);

    // Both the posting document and the view must be the application's own.
    const std::string frame_uri = envelope ? sending_frame(*envelope) : "";
    const char* view_uri = webkit_web_view_get_uri(binding->view);
    const bool own_page = view_uri != nullptr && is_own_page_uri(view_uri) && is_own_page_uri(frame_uri);
    if (!own_page) {
        log::warn(kTarget, "refused a message to the shell from {} in {}", frame_uri.empty() ? "(unknown)" : frame_uri,
                  view_uri ? view_uri : "(no page)");
        pending->answer(util::Error("refused: the page is not the application's own"));
        return;
    }

    const Json& msg = (*envelope)["message"];
    if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) {
        pending->answer(util::Error("malformed message to the shell"));
        return;
    }
    const std::string type = msg["type"].get<std::string>();
    if (type == "invoke" && msg.contains("cmd") && msg["cmd"].is_string()) {
        IpcRequest request;
        request.command = msg["cmd"].get<std::string>();
        if (msg.contains("args") && msg["args"].is_object()) request.args = msg["args"];
        request.window = binding->label;
        request.from_own_page = own_page;
        binding->handlers->on_invoke(request, make_resolver(pending));
    } else if ((type == "listen" || type == "unlisten") && msg.contains("name") && msg["name"].is_string()) {
        auto name = msg["name"].get<std::string>();
        if (type == "listen") {
            binding->listeners->names.insert(std::move(name));
        } else {
            binding->listeners->names.erase(name);
        }
        pending->answer(Json(nullptr));
    } else if (type == "open_url" && msg.contains("url") && msg["url"].is_string()) {
        auto opened = binding->handlers->on_open_url(msg["url"].get<std::string>());
        pending->answer(opened ? util::Result<Json>(Json(nullptr)) : util::Result<Json>(opened.error()));
    } else {
        pending->answer(util::Error("malformed message to the shell"));
    }
}

gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    const auto* binding = static_cast<const BridgeBinding*>(user_data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // A fault in reading the message or in the handler it goes to is reported; the page's call
    // is rejected with it (unless it had its answer already).
    auto taken = util::catch_boundary("a page's message to the shell", [&] { take_message(binding, value, pending); });
    if (!taken) pending->answer(taken.error());
    return TRUE;
}

// Whether the navigation may go on: only to the application's own pages. A link the user
// followed to an address the opener may open goes to it.
bool allow_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer open_link) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    const std::string uri = uri_c != nullptr ? uri_c : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page_uri(uri)) return true;
    const bool followed_link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (followed_link && webkit_navigation_action_is_user_gesture(action) && is_openable_url(uri)) {
        (*static_cast<const std::function<void(const std::string&)>*>(open_link))(uri);
    } else {
        log::warn(kTarget, "refused navigation to {}", uri);
    }
    return false;
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: use it
    // A fault while deciding refuses the navigation.
    if (at_boundary("a page's navigation", false, [&] { return allow_navigation(decision, type, user_data); })) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

gboolean deny_permission(WebKitWebView* /*view*/, WebKitPermissionRequest* request, gpointer /*data*/) {
    webkit_permission_request_deny(request);
    at_boundary("a page's permission request", [request] {
        log::info(kTarget, "denied a page's permission request ({})", G_OBJECT_TYPE_NAME(request));
    });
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

WebKitWebContext* new_page_context() {
    // The pages keep nothing (no cookies, storage or cache on disk) and need nothing outside
    // the app's own scheme: an ephemeral context, its web processes in WebKit's sandbox.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    register_asset_scheme(context);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

void register_asset_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void attach_page_bridge(WebKitWebView* view, const std::string& window_label, const PageBridgeHandlers* handlers) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* forwarder =
        webkit_user_script_new_for_world(kForwarderScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, forwarder);
    webkit_user_content_manager_add_script(manager, page);
    webkit_user_script_unref(forwarder);
    webkit_user_script_unref(page);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, kBridgeWorld);
    auto listeners = std::make_shared<PageListeners>();
    g_object_set_data_full(G_OBJECT(view), kListenersKey, new std::shared_ptr<PageListeners>(listeners),
                           [](gpointer p) { delete static_cast<std::shared_ptr<PageListeners>*>(p); });
    // A new document (a reload, the page loaded again after its web process ended) has
    // subscribed to nothing yet; neither has a page whose process is gone.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_COMMITTED) forget_listeners(v);
                     }),
                     nullptr);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) { forget_listeners(v); }),
        nullptr);
    auto* binding = new BridgeBinding{window_label, handlers, view, std::move(listeners)};
    g_signal_connect_data(
        manager, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message), binding,
        [](gpointer data, GClosure*) { delete static_cast<BridgeBinding*>(data); }, GConnectFlags{});
}

void lock_view(WebKitWebView* view, const std::function<void(const std::string&)>* open_link, bool debug_tools) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy),
                     const_cast<void*>(static_cast<const void*>(open_link)));
    g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         at_boundary("a page's new window", [uri] {
                             log::warn(kTarget, "refused a new window for {}", uri != nullptr ? uri : "(no address)");
                         });
                         return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view, "show-notification",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNotification*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    if (!debug_tools) {
        g_signal_connect(view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) -> gboolean { return TRUE; }),
                         nullptr);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, debug_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
}

bool page_listens_to(WebKitWebView* view, std::string_view name) {
    const PageListeners* listeners = listeners_of(view);
    return listeners != nullptr && listeners->names.contains(name);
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
