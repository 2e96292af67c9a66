#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/shell.h"

// The pieces that tie a WebKit view to the application: the "corvane" URI scheme serving the
// embedded pages, the script-message bridge through which pages call commands, the navigation
// lock, and event delivery. Everything here runs on the GTK main thread.
namespace corvane::platform::gtk {

// Scheme and origin of the application's own pages.
inline constexpr const char* kScheme = "corvane";
inline constexpr std::string_view kOrigin = "corvane://localhost";

// The header every served file carries.
// Nothing but the app's own scripts, styles and images: no frames, workers, plugins, form
// submissions or base-address changes.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; "
    "form-action 'none'; base-uri 'none'";

// The address of an embedded page ("index.html" → "corvane://localhost/index.html").
std::string page_uri(std::string_view page);

// True when `uri` is a document of the application's own origin ("corvane://localhost/...").
// Any thread.
bool is_own_page_uri(std::string_view uri);

// The web context of the application's pages: ephemeral (nothing is stored), its web processes
// sandboxed, the "corvane" scheme registered. Call before any web process exists. The caller
// owns the reference.
WebKitWebContext* new_page_context();

// Registers the "corvane" scheme on `context` (secure and CORS-enabled) and serves the embedded
// assets from it, each with the content-security policy above. Unknown paths and other hosts
// fail with "not found".
void register_asset_scheme(WebKitWebContext* context);

// What a page's requests are handed to.
struct PageBridgeHandlers {
    // A command call; `request.from_own_page` tells whether the posting document and the view
    // were the application's own. Answers go through the resolver, from any thread.
    std::function<void(const IpcRequest& request, Resolver resolver)> on_invoke;
    // A URL the page asks the opener to open; returns the error text when refused.
    std::function<util::Result<void>(const std::string& url)> on_open_url;
};

// Gives the view's top-level page its bridge: window.webkit.messageHandlers.corvane.postMessage
// (resolving with the reply, rejecting with the error text). The message handler "corvane"
// lives in a script world of its own that only the top frame's forwarder reaches; sub-frames
// get no bridge, a page that has ever held a frame (an object, an embed) is refused for the
// rest of its life, and so is a message from a document outside the application's origin.
// `handlers` must outlive the view. The bridge also keeps the event names the page listens to
// (see page_listens_to).
void attach_page_bridge(WebKitWebView* view, const std::string& window_label, const PageBridgeHandlers* handlers);

// Locks the view to the application's pages: navigation anywhere else is denied (a link the
// opener may open goes to it), new windows are refused, every permission request (microphone,
// notifications, geolocation...) is denied and page notifications are dropped. With
// `debug_tools` false the context menu is off. `open_link` must outlive the view.
void lock_view(WebKitWebView* view, const std::function<void(const std::string&)>* open_link, bool debug_tools);

// True when the view's current document has told its bridge that it listens to the event
// `name` ({type: "listen", name}, until {type: "unlisten", name}). A page that does not listen
// would drop the event, so it need not be called at all. False for a view without a bridge.
bool page_listens_to(WebKitWebView* view, std::string_view name);

// Calls window.__corvane_event(name, payload) in the view's page, the values passed as
// arguments (never spliced into script text). Fire and forget.
void deliver_event(WebKitWebView* view, const std::string& name, const std::string& payload_json);

}  // namespace corvane::platform::gtk
