#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/linux/gtk_shell.h"
#include "platform/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::testing {

// Runs `script` as the body of an async function in the page of the window `label` and returns
// its result as JSON; waits up to `timeout_ms`. The shell's loop must run on another thread: the
// caller waits for the main thread, as only a test or a benchmark may.
inline util::Result<util::Json> evaluate_in_page(platform::Shell& shell, const std::string& label,
                                                 const std::string& script, int timeout_ms = 10000) {
    using Answer = std::promise<util::Result<util::Json>>;
    auto promise = std::make_shared<Answer>();
    auto future = promise->get_future();
    auto posted = shell.dispatch([&shell, label, script, promise] {
        WebKitWebView* view = platform::gtk::page_view(shell, label);
        if (view == nullptr) {
            promise->set_value(util::Error("no such window"));
            return;
        }
        webkit_web_view_call_async_javascript_function(
            view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    (*answer)->set_value(util::Error(error != nullptr ? error->message : "script failed"));
                    if (error != nullptr) g_error_free(error);
                    return;
                }
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                auto parsed = util::parse_strict(json != nullptr ? json : "null");
                g_free(json);
                g_object_unref(value);
                (*answer)->set_value(parsed ? util::Result<util::Json>(*parsed)
                                            : util::Result<util::Json>(parsed.error()));
            },
            new std::shared_ptr<Answer>(promise));
    });
    if (!posted) return posted.error();
    if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
        return util::Error("the page did not answer in time");
    }
    return future.get();
}

}  // namespace corvane::testing
