// The GTK shell for real, on the X display the tests run under (Xvfb): windows, the embedded
// pages, the page bridge, events, the navigation lock and the indicator window. Each test is
// its own process with its own shell, whose loop runs on a thread of the fixture.
#include "platform/linux/gtk_shell.h"
#include "support/busy_machine.h"
#include "support/screenshot.h"
#include "support/shell_thread.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "config.h"
#include "fakes/log_capture.h"
#include "fakes/scratch_dir.h"
#include "platform/linux/gtk_shell_page.h"
#include "platform/linux/gtk_shell_page_lifecycle.h"
#include "platform/shell.h"
#include "support/on_main.h"
#include "support/page_eval.h"
#include "window_specs.h"

// Last: Xlib's macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace corvane::platform::gtk {
namespace {

using namespace std::chrono_literals;
using corvane::testing::evaluate_in_page;
using corvane::testing::on_main;
using corvane::testing::run_on_main;

// The application's own windows.
WindowSpec main_window_spec() { return window_specs::main_window(); }
WindowSpec overlay_window_spec() { return window_specs::indicator(); }

using corvane::testing::screenshot;

// Runs a program and waits for it; its exit status.
int run_program(const std::vector<std::string>& argv) {
    return corvane::testing::ChildProcess({.argv = argv}).exit_status(30s).value_or(-1);
}

class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ShellHooks hooks;
        hooks.windows = {main_window_spec(), overlay_window_spec()};
        hooks.on_window_event = [this](Window& window, WindowEvent& event) {
            if (event.kind() == WindowEventKind::CloseRequested) {
                event.prevent_close();
                EXPECT_TRUE(window.hide());
                close_requests_++;
                if (window_hook_throws_) throw std::runtime_error("the hook broke");
            }
        };
        hooks.on_command = [this](Shell& app, const IpcRequest& request, Resolver resolver) {
            return on_command(app, request, std::move(resolver));
        };
        loop_ = std::make_unique<corvane::testing::ShellThread>(std::move(hooks));
        shell_ = loop_->shell();
        ASSERT_TRUE(shell_) << loop_->creation_error();
    }

    void TearDown() override {
        if (shell_) {
            EXPECT_TRUE(loop_->stop(0));
        } else {
            loop_->stop();  // joins the loop's thread, which had no shell to run
        }
        EXPECT_EQ(loop_->exit_code(), 0);
    }

    virtual bool on_command(Shell& app, const IpcRequest& request, Resolver resolver) {
        // The window of the last command a test sent itself (the pages' own calls at load aside).
        if (request.command == "echo" || request.command == "ordered") last_request_window_ = request.window;
        if (request.command == "echo") {
            resolver.resolve(request.args);
        } else if (request.command == "fail") {
            resolver.reject("the disk is full");
        } else if (request.command == "ordered") {
            Json reply = Json::object();
            for (const char* key : {"zeta", "alpha", "mu"}) reply[key] = key;
            resolver.resolve(reply);
        } else if (request.command == "probe") {
            probes_++;
            resolver.resolve("reached the shell");
        } else if (request.command == "get_settings") {
            resolver.resolve(config::Settings{}.to_json());
        } else if (request.command == "get_permissions") {
            resolver.resolve(Json::parse(
                R"({"microphone":"not_required","accessibility":"granted","input_monitoring":"granted","ready":true})"));
        } else if (request.command == "emit") {
            // Sends an event while the command runs, before its reply.
            app.emit(request.args.value("name", ""), request.args.value("payload", Json()));
            resolver.resolve(nullptr);
        } else if (request.command == "get_translate_mode") {
            resolver.resolve(translate_mode_.load());
        } else if (request.command == "nothing") {
            resolver.resolve(nullptr);
        } else if (request.command == "later") {
            // Answered from another thread after the handler has returned, like a download.
            std::thread([resolver] {
                std::this_thread::sleep_for(50ms);
                resolver.resolve("done later");
            }).detach();
        } else {
            return false;
        }
        return true;
    }

    Json eval(const std::string& label, const std::string& script) {
        auto result = evaluate_in_page(*shell_, label, script);
        EXPECT_TRUE(result) << script << ": " << (result ? "" : result.error().chain());
        return result ? *result : Json();
    }

    // Waits until the page of `label` has loaded and its bridge is defined.
    void wait_for_page(const std::string& label) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::string last_answer;
        while (std::chrono::steady_clock::now() < deadline) {
            auto ready = evaluate_in_page(*shell_, label,
                                          "return document.readyState === 'complete' && !!window.__corvane_event;");
            if (ready && *ready == Json(true)) return;
            last_answer = ready ? ready->dump() : ready.error().chain();
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the page of " << label << " did not load; its last answer: " << last_answer << "\n" << views_state();
    }

    // What WebKit says of every view: its window, address, whether it loads, whether its web
    // process answers. For the message of a failed wait.
    std::string views_state() {
        std::ostringstream out;
        const auto listed = run_on_main(*shell_, [&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* l = toplevels; l != nullptr; l = l->next) {
                GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
                if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
                WebKitWebView* view = WEBKIT_WEB_VIEW(child);
                const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
                const char* uri = webkit_web_view_get_uri(view);
                out << "window \"" << (title != nullptr ? title : "") << "\": " << (uri != nullptr ? uri : "no address")
                    << (webkit_web_view_is_loading(view) ? ", loading" : ", not loading")
                    << (webkit_web_view_get_is_web_process_responsive(view) ? "" : ", web process not responding")
                    << (gtk_widget_get_visible(GTK_WIDGET(l->data)) ? ", shown" : ", hidden") << "\n";
            }
            g_list_free(toplevels);
        });
        if (!listed) out << "(the main thread did not answer: " << listed.error().chain() << ")\n";
        return out.str();
    }

    // Polls `script` in the page until it returns true.
    bool page_becomes_true(const std::string& label, const std::string& script) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto value = evaluate_in_page(*shell_, label, script);
            if (value && *value == Json(true)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Records every event the page of `label` receives, in window.__got as [name, payload].
    void record_events(const std::string& label) {
        eval(label,
             "window.__got = []; const deliver = window.__corvane_event;"
             "window.__corvane_event = (name, payload) => { window.__got.push([name, payload]); deliver(name, "
             "payload); };"
             "return true;");
    }

    // Shows `html` as the document at `base_uri` in a view of its own that has the app's bridge
    // (its "probe" command counts in side_probes_), runs `script` there once it has loaded, and
    // gives back what the script returned.
    Json run_in_bridged_view(const std::string& html, const std::string& base_uri, const std::string& script) {
        struct Run {
            std::string script;
            std::promise<Json> result;
        };
        auto run = std::make_shared<Run>();
        run->script = script;
        auto result = run->result.get_future();
        side_bridge_.on_invoke = [this](const IpcRequest& request, Resolver resolver) {
            if (request.command == "throw") throw std::runtime_error("the handler broke");
            if (request.command == "probe") side_probes_++;
            resolver.resolve("reached the handler");
        };
        side_bridge_.on_open_url = [](const std::string&) { return util::ok(); };
        EXPECT_TRUE(run_on_main(*shell_, [&] {
            WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
            g_object_ref_sink(view);  // kept for the life of the test program
            attach_page_bridge(view, "main", &side_bridge_);
            g_signal_connect_data(
                view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                    if (event != WEBKIT_LOAD_FINISHED) return;
                    auto* held = new std::shared_ptr<Run>(*static_cast<std::shared_ptr<Run>*>(data));
                    webkit_web_view_call_async_javascript_function(
                        v, (*held)->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                        [](GObject* source, GAsyncResult* async, gpointer p) {
                            std::unique_ptr<std::shared_ptr<Run>> run(static_cast<std::shared_ptr<Run>*>(p));
                            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                                WEBKIT_WEB_VIEW(source), async, nullptr);
                            char* json = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
                            (*run)->result.set_value(Json::parse(json != nullptr ? json : "null"));
                            g_free(json);
                            if (value != nullptr) g_object_unref(value);
                        },
                        held);
                }),
                new std::shared_ptr<Run>(run),
                [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Run>*>(d); }, GConnectFlags{});
            webkit_web_view_load_html(view, html.c_str(), base_uri.c_str());
        }));
        if (result.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the script did not answer in " << base_uri;
            return Json();
        }
        return result.get();
    }

    // Waits until the log has a line containing `text`.
    bool logged(const corvane::testing::LogCapture& log, std::string_view text,
                std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log.count_containing(text) > 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Starts `script` in the page of the window titled `title` without waiting for it: a script dialog keeps the
    // page from answering until the dialog is closed.
    void start_in_page(const std::string& title, const std::string& script) {
        ASSERT_TRUE(run_on_main(*shell_, [&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* l = toplevels; l != nullptr; l = l->next) {
                const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
                GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
                if (t == nullptr || title != t || child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
                webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(child), script.c_str(), -1, nullptr,
                                                               nullptr, nullptr, nullptr, nullptr, nullptr);
            }
            g_list_free(toplevels);
        }));
    }

    // A window's visibility, read on the main thread.
    bool visible(const std::string& label) {
        auto shown = on_main(*shell_, [&] { return shell_->window(label)->is_visible(); });
        EXPECT_TRUE(shown) << (shown ? "" : shown.error().chain());
        return shown && *shown;
    }
    util::Result<void> show(const std::string& label) {
        return on_main(*shell_, [&] { return shell_->window(label)->show(); });
    }

    // Whether the X server shows the drawn settings page in its window within `limit`.
    bool settings_page_drawn_within(std::chrono::milliseconds limit);

    // Runs `op` on the main thread with the native GtkWindow of `label`.
    template <typename Op>
    void with_native(const std::string& title, Op op) {
        ASSERT_TRUE(run_on_main(*shell_, [&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* l = toplevels; l != nullptr; l = l->next) {
                const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
                if (t != nullptr && title == t) op(GTK_WINDOW(l->data));
            }
            g_list_free(toplevels);
        }));
    }

    std::shared_ptr<Shell> shell_;
    std::unique_ptr<corvane::testing::ShellThread> loop_;
    std::atomic<int> close_requests_{0};
    std::atomic<bool> window_hook_throws_{false};
    std::atomic<bool> translate_mode_{false};
    std::atomic<int> probes_{0};
    PageBridgeHandlers side_bridge_;
    std::atomic<int> side_probes_{0};
    std::string last_request_window_;
};

TEST_F(GtkShellTest, MainWindowExistsHiddenAfterStartUpWithItsPageLoaded) {
    auto main = shell_->window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(visible("main"));
    wait_for_page("main");
    EXPECT_EQ(eval("main", "return document.title;"), "Corvane");
    EXPECT_EQ(eval("main", "return location.href;"), "corvane://localhost/index.html");
    wait_for_page("overlay");
    EXPECT_FALSE(visible("overlay"));
    EXPECT_FALSE(on_main(*shell_, [&] { return shell_->build_window(main_window_spec()); }))
        << "a second window labelled main";
    // Off the main thread windows are out of reach, and nothing waits for the main thread.
    auto off_main = shell_->build_window(overlay_window_spec());
    ASSERT_FALSE(off_main);
    EXPECT_EQ(off_main.error().outer(), "windows run on the main thread only");
    EXPECT_FALSE(main->show());
}

TEST_F(GtkShellTest, HiddenPageRoundTripsCommandsAndReceivesEvents) {
    wait_for_page("main");
    const char* invoke =
        "const [cmd, args] = [%CMD%];"
        "try { return {ok: await window.webkit.messageHandlers.corvane.postMessage({type: 'invoke', cmd, args: args ?? "
        "{}})}; }"
        "catch (e) { return {err: typeof e === 'string' ? e : 'not a string: ' + e}; }";
    auto call = [&](const std::string& args) {
        std::string script = invoke;
        script.replace(script.find("%CMD%"), 5, args);
        return eval("main", script);
    };
    EXPECT_EQ(nlohmann::json(call("'echo', {text: 'héllo', n: [1, 2.5, null]}")),
              nlohmann::json::parse(R"({"ok": {"text": "héllo", "n": [1, 2.5, null]}})"));
    // Replies keep their key order.
    EXPECT_EQ(eval("main",
                   "return Object.keys(await window.webkit.messageHandlers.corvane.postMessage("
                   "{type: 'invoke', cmd: 'ordered', args: {}})).join();"),
              "zeta,alpha,mu");
    EXPECT_EQ(last_request_window_, "main");
    EXPECT_EQ(call("'nothing'"), Json::parse(R"({"ok": null})"));
    EXPECT_EQ(call("'fail'"), Json::parse(R"({"err": "the disk is full"})"));
    EXPECT_EQ(call("'later'"), Json::parse(R"({"ok": "done later"})"));
    EXPECT_EQ(call("'no_such_command'"), Json::parse(R"({"err": "unknown command: no_such_command"})"));

    // A payload that would break out of a script it was spliced into arrives unchanged.
    record_events("main");
    eval("main",
         "window.__corvane.listen('test-event', () => {}); await window.__corvane.invoke('nothing'); return 1;");
    const Json payload = {{"kind", "transcript"}, {"payload", "</script>'\"); alert(1); //\u2028\\"}};
    shell_->emit("test-event", payload);
    ASSERT_TRUE(page_becomes_true("main", "return window.__got.some(([name]) => name === 'test-event');"));
    EXPECT_EQ(nlohmann::json(eval("main", "return window.__got.find(([name]) => name === 'test-event')[1];")),
              nlohmann::json(payload));
    EXPECT_FALSE(visible("main"));
}

// The shell calls a page only for the events it listens to; the page sees the same events as
// if every page were called. A listen before a command counts for the events of that command,
// and a new document listens to nothing until it says so again.
TEST_F(GtkShellTest, EventsReachOnlyThePagesThatListenToThem) {
    for (const char* label : {"main", "overlay"}) {
        wait_for_page(label);
        record_events(label);
    }
    const auto received = [&](const std::string& label, const std::string& name) {
        return eval(label, "return window.__got.filter(([n]) => n === '" + name + "').length;").get<int>();
    };
    // Sends `name` from inside a command of `label`'s page, then "marker", which the page listens to:
    // once the marker is in, everything sent before it would be too.
    const auto emit_then_marker = [&](const std::string& label, const std::string& name) {
        const int markers = received(label, "marker");
        eval(label, "window.__corvane.listen('marker', () => {}); await window.__corvane.invoke('emit', {name: '" +
                        name + "'}); await window.__corvane.invoke('emit', {name: 'marker'}); return 1;");
        return page_becomes_true(
            label, "return window.__got.filter(([n]) => n === 'marker').length > " + std::to_string(markers) + ";");
    };

    eval("main", "window.__off = window.__corvane.listen('level', () => {}); return 1;");
    eval("main", "window.__corvane.listen('kept', () => {}); return 1;");
    ASSERT_TRUE(emit_then_marker("main", "level"));
    ASSERT_TRUE(emit_then_marker("overlay", "level"));
    EXPECT_EQ(received("main", "level"), 2);
    EXPECT_EQ(received("overlay", "level"), 0) << "the overlay does not listen to it";

    // After the last subscriber leaves, the page is not called for it any more; one subscriber of
    // two leaving keeps it coming.
    eval("main", "window.__second = window.__corvane.listen('level', () => {}); window.__off(); return 1;");
    ASSERT_TRUE(emit_then_marker("main", "level"));
    EXPECT_EQ(received("main", "level"), 3);
    eval("main", "window.__second(); return 1;");
    ASSERT_TRUE(emit_then_marker("main", "level"));
    EXPECT_EQ(received("main", "level"), 3);

    // A reloaded page listens to nothing it has not asked for again.
    eval("main", "window.__old_document = true; location.reload(); return 1;");
    ASSERT_TRUE(page_becomes_true("main",
                                  "return !window.__old_document && document.readyState === 'complete' && "
                                  "!!window.__corvane_event;"));
    record_events("main");
    ASSERT_TRUE(emit_then_marker("main", "kept"));
    EXPECT_EQ(received("main", "kept"), 0);
    eval("main", "window.__corvane.listen('kept', () => {}); return 1;");
    ASSERT_TRUE(emit_then_marker("main", "kept"));
    EXPECT_EQ(received("main", "kept"), 1);
}

TEST_F(GtkShellTest, PagesCannotLeaveTheAppOrGetPermissions) {
    corvane::testing::LogCapture log;
    wait_for_page("main");
    // A script's own navigation elsewhere is refused by the lock, which says so.
    eval("main", "location.href = 'data:text/html,<p>elsewhere</p>'; return true;");
    ASSERT_TRUE(logged(log, "refused navigation to data:text/html,<p>elsewhere</p>"));
    eval("main", "location.href = 'http://example.invalid/'; return true;");
    ASSERT_TRUE(logged(log, "refused navigation to http://example.invalid/"));
    EXPECT_EQ(eval("main", "return location.href;"), "corvane://localhost/index.html");

    // window.open: with WebKit's own pop-up blocker out of the way, the lock refuses it.
    with_native("Corvane", [](GtkWindow* w) {
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))));
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    });
    EXPECT_EQ(eval("main", "return window.open('https://example.invalid/opened') === null;"), true);
    ASSERT_TRUE(logged(log, "refused a new window for https://example.invalid/opened"));
    EXPECT_EQ(eval("main", "return location.href;"), "corvane://localhost/index.html");

    EXPECT_EQ(eval("main", "return await Notification.requestPermission();"), "denied");
    // The opener refuses other schemes before anything is launched.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x"}) {
        const std::string script =
            std::string("try { await window.webkit.messageHandlers.corvane.postMessage({type: 'open_url', url: '") +
            url + "'}); return 'opened'; } catch (e) { return String(e.message ?? e); }";
        EXPECT_NE(eval("main", script), "opened") << url;
    }
}

// The pages' policy comes with every response of the app's scheme, and WebKit enforces it: what
// is not the app's own is refused, with a violation event (no network is needed for that).
TEST_F(GtkShellTest, TheContentPolicyOfTheAppsSchemeIsEnforced) {
    wait_for_page("main");
    const std::string wait_for_violation =
        "const seen = new Promise(resolve => document.addEventListener('securitypolicyviolation',"
        "  e => resolve(e.effectiveDirective + ' ' + e.blockedURI), {once: true}));";
    EXPECT_EQ(
        eval("main", wait_for_violation + "const img = new Image(); img.src = 'https://example.invalid/pixel.png';"
                                          "document.body.append(img); return await seen;"),
        "img-src https://example.invalid/pixel.png");
    EXPECT_EQ(eval("main", wait_for_violation +
                               "const f = document.createElement('iframe'); f.src = 'corvane://localhost/overlay.html';"
                               "document.body.append(f); const got = await seen; f.remove(); return got;"),
              "frame-src corvane://localhost/overlay.html");
    EXPECT_EQ(
        eval("main", wait_for_violation + "try { new Worker('/assets/none.js'); } catch (e) {} return await seen;"),
        "worker-src corvane://localhost/assets/none.js");
    EXPECT_EQ(
        eval("main", wait_for_violation +
                         "const form = document.createElement('form'); form.action = 'https://example.invalid/post';"
                         "form.method = 'post'; document.body.append(form); form.submit(); return await seen;"),
        "form-action https://example.invalid/post");
    EXPECT_EQ(eval("main", "return location.href;"), "corvane://localhost/index.html");
}

// The script that makes a sub-frame of the given kind in the page it runs in and tries every way
// from that frame to the shell. Its result: {tries: {way: "refused" | "reached: ..."}, content}.
std::string sub_frame_attempts(const std::string& kind) {
    return "const kind = '" + kind + "';" + R"js(
        const f = document.createElement('iframe');
        if (kind === 'srcdoc') f.srcdoc = '<p>inside</p>';
        if (kind === 'javascript:') f.src = "javascript:'<p>inside</p>'";
        const loaded = new Promise(r => f.addEventListener('load', r, {once: true}));
        document.body.append(f);
        // A frame the page's policy refuses never loads: a time limit, then it is tried as it is.
        if (kind !== 'about:blank') await Promise.race([loaded, new Promise(r => setTimeout(r, 3000))]);
        const w = f.contentWindow;
        const content = f.contentDocument.body ? f.contentDocument.body.textContent : '';
        const message = {type: 'invoke', cmd: 'probe', args: {}};
        const tries = {};
        const attempt = async (name, call) => {
          try { tries[name] = 'reached: ' + await call(); } catch (e) { tries[name] = 'refused'; }
        };
        await attempt('own handler', () => w.webkit.messageHandlers.corvane.postMessage(message));
        await attempt('own prototype', () => Object.getPrototypeOf(w.webkit.messageHandlers.corvane)
            .postMessage.call(w.webkit.messageHandlers.corvane, message));
        await attempt("the top page's bridge", () => w.parent.webkit.messageHandlers.corvane.postMessage(message));
        await attempt('a request event', () => new Promise((resolve, reject) => {
          const doc = w.parent.document;
          doc.addEventListener('corvane-bridge-reply', e => {
            const reply = JSON.parse(e.detail);
            if (reply.id === 424242) ('error' in reply ? reject : resolve)(reply.value ?? reply.error);
          });
          // Reached only when no forwarder took the request (it would have stopped the event).
          const unanswered = () => reject('no forwarder');
          doc.addEventListener('corvane-bridge-request', unanswered);
          doc.dispatchEvent(new w.CustomEvent('corvane-bridge-request', {detail: JSON.stringify({id: 424242, message})}));
          doc.removeEventListener('corvane-bridge-request', unanswered);
        }));
        f.remove();
        return {tries, content};)js";
}

constexpr const char* kTopPageProbe =
    "try { return 'reached: ' + await window.webkit.messageHandlers.corvane.postMessage("
    "{type: 'invoke', cmd: 'probe', args: {}}); } catch (e) { return 'refused: ' + (e.message ?? e); }";

void expect_all_refused(const Json& result) {
    ASSERT_TRUE(result.is_object() && result.contains("tries")) << result;
    EXPECT_EQ(result["tries"].size(), 4u) << result;
    for (const auto& [way, outcome] : result["tries"].items()) EXPECT_EQ(outcome, "refused") << way;
}

// A frame inside the app's page, however it was made, has no way to the shell: it has no bridge
// of its own, the shell's handler lives in a script world that only the top page's forwarder
// reaches, and once the page has held a frame the forwarder refuses even the top page's calls.
TEST_F(GtkShellTest, SubFramesOfTheAppsPageCannotCallAnyCommand) {
    wait_for_page("main");
    // The top page, before it held any frame, reaches the shell; nothing else ever does.
    EXPECT_EQ(eval("main", kTopPageProbe), "reached: reached the shell");
    for (const char* kind : {"about:blank", "srcdoc", "javascript:"}) {
        SCOPED_TRACE(kind);
        expect_all_refused(eval("main", sub_frame_attempts(kind)));
    }
    EXPECT_EQ(probes_.load(), 1);

    // The same without the pages' policy, which keeps srcdoc and javascript: frames from loading
    // at all: a page of the app's origin whose srcdoc frame does load.
    const Json unprotected =
        run_in_bridged_view("<p>top</p>", "corvane://localhost/unprotected.html", sub_frame_attempts("srcdoc"));
    EXPECT_EQ(unprotected.value("content", ""), "inside") << unprotected;
    expect_all_refused(unprotected);
    EXPECT_EQ(run_in_bridged_view("<p>top</p>", "corvane://localhost/unprotected.html", kTopPageProbe),
              "reached: reached the handler");
    EXPECT_EQ(side_probes_.load(), 1);
}

// The script of a frame of the app's origin that takes its own element out of the page and then
// asks through the top document, before anything else can run. Its answer: "refused",
// "reached: ..." or "no forwarder". `frame_script` is how the frame runs it: as its own script
// (a srcdoc frame, where the pages' policy does not stop it) or from the top page into an empty
// frame (what the policy allows), with the frame's own objects.
std::string self_removing_frame(bool frame_script) {
    const std::string body = R"js(
        const home = parent.document;
        const request = new CustomEvent('corvane-bridge-request',
            {detail: JSON.stringify({id: 515151, message: {type: 'invoke', cmd: 'probe', args: {}}})});
        frameElement.remove();
        home.dispatchEvent(request);)js";
    const std::string start =
        frame_script ? "f.srcdoc = '<script>' + " + Json(body).dump() + " + '<\\/script>'; document.body.append(f);"
                     : "document.body.append(f); ((parent, frameElement, CustomEvent) => {" + body +
                           "})(f.contentWindow.parent, f, f.contentWindow.CustomEvent);";
    return R"js(
        const answer = new Promise(resolve => {
          document.addEventListener('corvane-bridge-reply', e => {
            const reply = JSON.parse(e.detail);
            if (reply.id === 515151) resolve('error' in reply ? 'refused' : 'reached: ' + JSON.parse(reply.value));
          });
          // Reached only when no forwarder took the request (it would have stopped the event).
          document.addEventListener('corvane-bridge-request', () => resolve('no forwarder'));
        });
        const f = document.createElement('iframe');
        )js" +
           start + "return await answer;";
}

// Inserts an element of `kind` (an iframe, an object, an embed, or an iframe inside a fragment
// of markup), takes it out again at once, then calls the shell from the top page.
std::string inserted_and_removed(const std::string& kind) {
    return "const kind = '" + kind + "';" + R"js(
        const holder = document.createElement('div');
        if (kind === 'markup') holder.innerHTML = '<div><p>text</p><iframe></iframe></div>';
        else holder.append(document.createElement(kind));
        document.body.append(holder);
        holder.remove();
        )js" +
           kTopPageProbe;
}

// A frame that removed its own element leaves the page without frames at the moment of its
// request: the forwarder refuses on what the page ever held, not on what it holds now.
TEST_F(GtkShellTest, APageThatEverHeldAFrameCannotCallAnyCommand) {
    wait_for_page("main");
    EXPECT_EQ(eval("main", self_removing_frame(false)), "refused");
    EXPECT_EQ(eval("main", kTopPageProbe), "refused: refused: a page with frames cannot reach the shell")
        << "the page stays refused once it held a frame";
    EXPECT_EQ(probes_.load(), 0);

    // The frame's own script, in a page of the app's origin without the pages' policy.
    EXPECT_EQ(run_in_bridged_view("<p>top</p>", "corvane://localhost/unprotected.html", self_removing_frame(true)),
              "refused");
    for (const char* kind : {"iframe", "object", "embed", "markup"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(run_in_bridged_view("<p>top</p>", "corvane://localhost/unprotected.html", inserted_and_removed(kind)),
                  "refused: refused: a page with frames cannot reach the shell");
    }
    // An element of another kind does not close the page's way to the shell.
    EXPECT_EQ(run_in_bridged_view("<p>top</p>", "corvane://localhost/unprotected.html", inserted_and_removed("video")),
              "reached: reached the handler");
    EXPECT_EQ(side_probes_.load(), 1);
}

// Where GTK or WebKit calls our code, a fault is reported and the shell goes on: a window-event
// hook that throws, a page's request whose handler throws.
TEST_F(GtkShellTest, FaultsWhereCallbacksMeetTheShellAreReportedAndItGoesOn) {
    corvane::testing::LogCapture log;
    ASSERT_TRUE(show("main"));
    wait_for_page("main");
    window_hook_throws_ = true;
    with_native("Corvane", [](GtkWindow* w) { gtk_window_close(w); });
    EXPECT_TRUE(logged(log, "the window-event hook: the hook broke"));
    EXPECT_EQ(close_requests_.load(), 1);
    EXPECT_FALSE(visible("main")) << "what the hook did before it failed stands";

    const std::string call_throw =
        "try { return 'reached: ' + await window.webkit.messageHandlers.corvane.postMessage("
        "{type: 'invoke', cmd: 'throw', args: {}}); } catch (e) { return 'refused: ' + (e.message ?? e); }";
    // Refused (as the handler's dropped answer or as the fault, whichever comes first).
    const Json refused = run_in_bridged_view("<p>top</p>", "corvane://localhost/unprotected.html", call_throw);
    EXPECT_TRUE(refused.is_string() && refused.get<std::string>().starts_with("refused: ")) << refused;
    EXPECT_TRUE(logged(log, "a page's message to the shell: the handler broke"));
    // The shell still serves its pages.
    EXPECT_EQ(eval("main", kTopPageProbe), "reached: reached the shell");
}

TEST_F(GtkShellTest, MessagesFromForeignDocumentsAreRefused) {
    const Json reply = run_in_bridged_view("<p>elsewhere</p>", "https://foreign.example/", kTopPageProbe);
    EXPECT_TRUE(reply.is_string() && reply.get<std::string>().starts_with("refused: refused")) << reply;
    EXPECT_EQ(side_probes_.load(), 0);
}

// Polls `condition` every 20 ms until it holds or `limit` passes.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The sizes a window's configure events report, as the X server gave them. Main thread only.
struct ConfiguredSizes {
    std::vector<std::pair<int, int>> sizes;
    gulong handler = 0;
};

// The size hints the window gives the window manager: {min width, min height}, or {0, 0} when it
// gives no minimum. Main thread.
std::pair<int, int> x_minimum_size(GtkWindow* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window == nullptr) return {0, 0};
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), &hints, &supplied) == 0 ||
        (hints.flags & PMinSize) == 0) {
        return {0, 0};
    }
    return {hints.min_width, hints.min_height};
}

TEST_F(GtkShellTest, ClosingHidesAndTheMinimumSizeHolds) {
    auto main = shell_->window("main");
    ASSERT_TRUE(show("main"));
    wait_for_page("main");
    EXPECT_TRUE(visible("main"));
    // The window manager is told the minimum; the window keeps to it itself as well.
    with_native("Corvane", [](GtkWindow* w) {
        const auto [width, height] = x_minimum_size(w);
        EXPECT_EQ(width, 760);
        EXPECT_EQ(height, 520);
    });
    auto configured = std::make_shared<ConfiguredSizes>();
    with_native("Corvane", [&](GtkWindow* w) {
        configured->handler = g_signal_connect(
            w, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                static_cast<ConfiguredSizes*>(data)->sizes.emplace_back(event->width, event->height);
                return FALSE;
            }),
            configured.get());
    });
    // Resizes the window and waits for the X server's answer: the first configure event whose
    // size differs from the one before. Its size.
    auto resize = [&](int width, int height) {
        std::pair<int, int> before{0, 0};
        std::size_t seen = 0;
        with_native("Corvane", [&](GtkWindow* w) {
            gtk_window_get_size(w, &before.first, &before.second);
            seen = configured->sizes.size();
            gtk_window_resize(w, width, height);
        });
        std::optional<std::pair<int, int>> answer;
        wait_until(
            [&] {
                with_native("Corvane", [&](GtkWindow*) {
                    for (std::size_t i = seen; i < configured->sizes.size() && !answer; ++i) {
                        if (configured->sizes[i] != before) answer = configured->sizes[i];
                    }
                });
                return answer.has_value();
            },
            30s);
        return answer;
    };
    const auto smallest = resize(200, 100);
    ASSERT_TRUE(smallest) << "no configure event after the resize";
    EXPECT_EQ(*smallest, std::make_pair(760, 520)) << "the window went below its minimum size";
    EXPECT_EQ(resize(900, 640), std::make_optional(std::make_pair(900, 640)));
    with_native("Corvane", [&](GtkWindow* w) { g_signal_handler_disconnect(w, configured->handler); });
    screenshot("settings-window");

    with_native("Corvane", [](GtkWindow* w) { gtk_window_close(w); });  // as the title bar's close button does
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (close_requests_.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(close_requests_.load(), 1);
    EXPECT_FALSE(visible("main"));
    ASSERT_TRUE(shell_->window("main"));
    ASSERT_TRUE(show("main"));
    EXPECT_TRUE(visible("main"));
}

// What the X server knows of a top-level GTK window. Main thread.
struct XWindowFacts {
    bool viewable = false;
    bool keep_above = false;  // _NET_WM_STATE holds _NET_WM_STATE_ABOVE
    int stacking = -1;        // position among the root's children, bottom first
};

XWindowFacts x_window_facts(GtkWidget* widget) {
    XWindowFacts facts;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window == nullptr) return facts;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
    const ::Window window = GDK_WINDOW_XID(gdk_window);
    XWindowAttributes attributes;
    facts.viewable = XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;

    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
        const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        for (unsigned long i = 0; i < count; ++i) facts.keep_above |= reinterpret_cast<Atom*>(data)[i] == above;
        XFree(data);
    }

    ::Window root = None, parent = None;
    ::Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n) != 0) {
        for (unsigned int i = 0; i < n; ++i) {
            if (children[i] == window) facts.stacking = static_cast<int>(i);
        }
        if (children != nullptr) XFree(children);
    }
    return facts;
}

// A plain window that counts the clicks it receives.
struct ClickTarget {
    GtkWidget* window = nullptr;
    std::atomic<int> clicks{0};
};

TEST_F(GtkShellTest, IndicatorIsShownOnTopAndLetsClicksThrough) {
    auto overlay = shell_->window("overlay");
    ASSERT_TRUE(overlay);
    wait_for_page("overlay");
    auto under_pointer = on_main(*shell_, [&] { return shell_->screen_under_pointer(); });
    ASSERT_TRUE(under_pointer);
    const Monitor screen = under_pointer->screen;

    ClickTarget target;
    ASSERT_TRUE(run_on_main(*shell_, [&] {
        target.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(target.window), "below");
        gtk_window_set_decorated(GTK_WINDOW(target.window), FALSE);
        gtk_window_move(GTK_WINDOW(target.window), 0, 0);
        gtk_window_set_default_size(GTK_WINDOW(target.window), static_cast<int>(screen.size.width),
                                    static_cast<int>(screen.size.height));
        gtk_widget_add_events(target.window, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(target.window, "button-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             static_cast<ClickTarget*>(data)->clicks++;
                             return TRUE;
                         }),
                         &target);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background: #5f8f6f; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(target.window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_widget_show_all(target.window);
    }));
    const auto target_viewable = [&] {
        auto viewable = on_main(*shell_, [&] { return x_window_facts(target.window).viewable; });
        return viewable && *viewable;
    };
    ASSERT_TRUE(wait_until(target_viewable, 5s));

    ASSERT_TRUE(on_main(*shell_, [&] { return overlay->set_ignore_pointer_events(true); }));
    ASSERT_TRUE(on_main(*shell_, [&] { return overlay->show(); }));
    auto size = on_main(*shell_, [&] { return overlay->outer_size(); });
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, static_cast<std::uint32_t>(window_specs::INDICATOR_WIDTH));
    EXPECT_EQ(size->height, static_cast<std::uint32_t>(window_specs::INDICATOR_HEIGHT));
    const std::int32_t x =
        screen.position.x + (static_cast<std::int32_t>(screen.size.width) - static_cast<std::int32_t>(size->width)) / 2;
    const std::int32_t y =
        screen.position.y + static_cast<std::int32_t>(screen.size.height) - static_cast<std::int32_t>(size->height);
    ASSERT_TRUE(on_main(*shell_, [&] { return overlay->set_position({x, y}); }));
    record_events("overlay");
    // The page subscribes once it has rendered; the shell sends it the event only from then on.
    eval("overlay",
         "window.__corvane.listen('pipeline-event', () => {}); await window.__corvane.invoke('nothing'); return 1;");
    shell_->emit("pipeline-event", Json{{"kind", "state"}, {"payload", "\"recording\""}});
    ASSERT_TRUE(page_becomes_true("overlay", "return window.__got.length === 1;"));
    EXPECT_TRUE(visible("overlay"));

    // On top: it asks the window manager to keep it above the others, and it stands above the
    // full-screen window shown before it.
    XWindowFacts indicator;
    XWindowFacts below;
    const auto indicator_viewable = [&] {
        with_native("Corvane Indicator", [&](GtkWindow* w) { indicator = x_window_facts(GTK_WIDGET(w)); });
        return indicator.viewable;
    };
    ASSERT_TRUE(wait_until(indicator_viewable, 5s));
    ASSERT_TRUE(run_on_main(*shell_, [&] { below = x_window_facts(target.window); }));
    EXPECT_TRUE(indicator.keep_above);
    EXPECT_GT(indicator.stacking, below.stacking);
    EXPECT_GE(below.stacking, 0);
    screenshot("indicator");

    // A click in the middle of the indicator lands on the window below it.
    const std::string cx = std::to_string(x + static_cast<std::int32_t>(size->width) / 2);
    const std::string cy = std::to_string(y + static_cast<std::int32_t>(size->height) / 2);
    EXPECT_EQ(run_program({"xdotool", "mousemove", cx, cy, "click", "1"}), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (target.clicks.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(target.clicks.load(), 1);

    auto pointer = on_main(*shell_, [&] { return shell_->screen_under_pointer(); });
    ASSERT_TRUE(pointer && pointer->pointer);
    EXPECT_EQ(pointer->pointer->x, x + static_cast<std::int32_t>(size->width) / 2);
    EXPECT_EQ(pointer->pointer->y, y + static_cast<std::int32_t>(size->height) / 2);
    EXPECT_EQ(pointer->screen, screen);

    ASSERT_TRUE(on_main(*shell_, [&] { return overlay->hide(); }));
    EXPECT_FALSE(visible("overlay"));
    ASSERT_TRUE(run_on_main(*shell_, [&] { gtk_widget_destroy(target.window); }));
}

TEST_F(GtkShellTest, DispatchRunsTasksInOrderFromAnyThreadAndExitEndsTheLoop) {
    EXPECT_FALSE(shell_->is_main_thread());
    std::vector<int> order;
    std::mutex m;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                ASSERT_TRUE(shell_->dispatch([&, t, i] {
                    std::lock_guard lock(m);
                    order.push_back(t * 1000 + i);
                }));
            }
        });
    }
    for (auto& p : posters) p.join();
    bool on_main = false;
    ASSERT_TRUE(run_on_main(*shell_, [&] { on_main = shell_->is_main_thread(); }));
    EXPECT_TRUE(on_main);
    ASSERT_EQ(order.size(), 400u);
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (int v : order) {
            if (v / 1000 == t) {
                EXPECT_GT(v % 1000, last);
                last = v % 1000;
            }
        }
    }
    // A task that throws does not end the loop.
    ASSERT_TRUE(shell_->dispatch([] { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(run_on_main(*shell_, [] {}));

    // A delayed task runs on the main thread, not before its time.
    std::promise<std::chrono::steady_clock::time_point> ran_at;
    const auto scheduled = std::chrono::steady_clock::now();
    ASSERT_TRUE(shell_->after(120ms, [&] {
        EXPECT_TRUE(shell_->is_main_thread());
        ran_at.set_value(std::chrono::steady_clock::now());
    }));
    auto ran = ran_at.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    EXPECT_GE(ran.get() - scheduled, 120ms);
}

TEST_F(GtkShellTest, ADialogAnswersLaterWhileTasksQueuedBesideItRunInOrder) {
    std::promise<util::Result<std::size_t>> chosen;
    auto chosen_future = chosen.get_future();
    std::vector<std::string> order;
    std::promise<void> beside;
    // The dialog and the tasks queued right behind it, in one batch of the loop: the tasks run
    // while the dialog is open, in their order, instead of inside a nested loop.
    ASSERT_TRUE(shell_->dispatch([&] {
        DialogSpec spec;
        spec.level = DialogSpec::Level::Warning;
        spec.title = "Send crash reports?";
        spec.message = "Corvane closed unexpectedly last time.";
        spec.buttons = {"Don't send", "Send"};
        shell_->ask(spec, [&](util::Result<std::size_t> answer) { chosen.set_value(std::move(answer)); });
        order.push_back("asked");
    }));
    ASSERT_TRUE(shell_->dispatch([&] { order.push_back("first"); }));
    ASSERT_TRUE(shell_->dispatch([&] {
        order.push_back("second");
        beside.set_value();
    }));
    ASSERT_EQ(beside.get_future().wait_for(5s), std::future_status::ready) << "a task beside the dialog waited for it";
    EXPECT_EQ(chosen_future.wait_for(0s), std::future_status::timeout) << "the dialog is still open";

    GtkWidget* dialog = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (dialog == nullptr && std::chrono::steady_clock::now() < deadline) {
        with_native("Send crash reports?", [&](GtkWindow* w) { dialog = GTK_WIDGET(w); });
        if (dialog == nullptr) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(dialog, nullptr);
    std::this_thread::sleep_for(300ms);
    screenshot("dialog");
    ASSERT_TRUE(run_on_main(*shell_, [&] { gtk_dialog_response(GTK_DIALOG(dialog), 1); }));
    ASSERT_EQ(chosen_future.wait_for(10s), std::future_status::ready);
    auto result = chosen_future.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"asked", "first", "second"}));

    // Asked off the main thread, the answer is an error at once.
    util::Result<std::size_t> off_main = std::size_t{0};
    shell_->ask({DialogSpec::Level::Info, "t", "m", {"OK"}, std::nullopt},
                [&](util::Result<std::size_t> answer) { off_main = std::move(answer); });
    EXPECT_FALSE(off_main);
}

// The processes below this one whose name is WebKit's web process (the sandbox puts a
// bubblewrap process between).
std::vector<pid_t> web_processes() {
    std::map<pid_t, pid_t> parent_of;
    std::map<pid_t, std::string> name_of;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; the name may hold spaces and parentheses.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        parent_of[pid] = ppid;
        name_of[pid] = line.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> out;
    for (const auto& [pid, name] : name_of) {
        if (!name.starts_with("WebKitWebProces")) continue;
        for (pid_t up = parent_of[pid]; up > 1; up = parent_of.count(up) != 0 ? parent_of[up] : 0) {
            if (up == getpid()) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

// The environment a process was started with, one "NAME=value" per entry.
std::set<std::string> environment_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
    std::set<std::string> out;
    for (std::string entry; std::getline(file, entry, '\0');) out.insert(entry);
    return out;
}

// Whether the X server shows the drawn settings page in `window`: its sidebar holds the
// selected tab's button in the brand colour (light or dark appearance). The page's first state,
// "Loading…" on a plain background, and a window not drawn at all have none of it. Main thread.
bool shows_drawn_page(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !gtk_widget_get_mapped(window)) return false;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    gdk_x11_display_error_trap_push(display);
    XImage* image =
        XGetImage(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window), 0, 0, 200, 200, AllPlanes, ZPixmap);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (image == nullptr) return false;
    int brand = 0;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const unsigned long rgb = pixel & 0xffffff;
            if (rgb == 0x5560e0 || rgb == 0x7d86f0) ++brand;
        }
    }
    XDestroyImage(image);
    return brand > 100;
}

bool GtkShellTest::settings_page_drawn_within(std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            bool seen = false;
            with_native("Corvane", [&](GtkWindow* w) { seen = seen || shows_drawn_page(GTK_WIDGET(w)); });
            return seen;
        },
        limit);
}

// A killed web process (a crash, the out-of-memory killer) takes both pages down, as they share
// it; each is loaded again in a new process and reaches the shell as before.
TEST_F(GtkShellTest, BothPagesComeBackWhenTheirWebProcessIsKilled) {
    corvane::testing::LogCapture log;
    ASSERT_TRUE(show("main"));
    const std::string round_trip =
        "return await window.webkit.messageHandlers.corvane.postMessage({type: 'invoke', cmd: 'echo', args: {n: 7}});";
    for (const char* label : {"main", "overlay"}) {
        wait_for_page(label);
        EXPECT_EQ(eval(label, "window.__before_the_kill = true; return true;"), true);
    }
    const auto killed = web_processes();
    ASSERT_EQ(killed.size(), 1u) << "the two pages share one web process";
    ASSERT_EQ(kill(killed[0], SIGKILL), 0);

    // A busy machine may take a while to notice.
    ASSERT_TRUE(logged(log, "the web process of corvane://localhost/index.html crashed; loading the page again", 60s));
    ASSERT_TRUE(
        logged(log, "the web process of corvane://localhost/overlay.html crashed; loading the page again", 60s));
    for (const char* label : {"main", "overlay"}) {
        SCOPED_TRACE(label);
        // The page is a new document (the marker is gone) and its bridge answers again.
        const bool answers = wait_until(
            [&] {
                auto reply = evaluate_in_page(
                    *shell_, label,
                    "if (window.__before_the_kill || !window.__corvane_event) return false;" + round_trip, 2000);
                return reply && *reply == Json{{"n", 7}};
            },
            60s);
        EXPECT_TRUE(answers);
    }
    const auto now_running = web_processes();
    ASSERT_FALSE(now_running.empty());
    EXPECT_NE(now_running[0], killed[0]);
    EXPECT_TRUE(visible("main"));
    // Answering comes before drawing: the window shows the page again a moment later.
    const bool drawn = settings_page_drawn_within(30s);
    EXPECT_TRUE(drawn) << "the reloaded settings page is not drawn";
    screenshot("settings-window-after-web-process-kill");
}

// Whether the page of `label` is a document loaded after `marker` was set in the one before, and
// its bridge answers.
bool page_is_new(Shell& shell, const std::string& label, const std::string& marker, std::chrono::seconds limit) {
    return wait_until(
        [&] {
            auto reply = evaluate_in_page(shell, label,
                                          "if (window." + marker +
                                              " || !window.__corvane_event) return false;"
                                              "return await window.webkit.messageHandlers.corvane.postMessage("
                                              "{type: 'invoke', cmd: 'echo', args: {n: 7}});",
                                          2000);
            return reply && *reply == Json{{"n", 7}};
        },
        limit);
}

// A page whose web process ended four times within a minute is left down, but not for the rest
// of the session: the settings page comes back when its window is shown, the hidden indicator
// once the minute has passed, and the indicator asks for the translate mode again.
TEST_F(GtkShellTest, PagesLeftDownAfterFourCrashesComeBackWhenShownOrAfterTheMinute) {
    corvane::testing::LogCapture log;
    translate_mode_ = true;
    for (int crash = 1; crash <= 4; ++crash) {
        SCOPED_TRACE(crash);
        for (const char* label : {"main", "overlay"}) {
            wait_for_page(label);
            ASSERT_EQ(eval(label, "window.__before_the_crash = true; return true;"), true);
        }
        const auto running = web_processes();
        ASSERT_EQ(running.size(), 1u);
        ASSERT_EQ(kill(running[0], SIGKILL), 0);
        if (crash == 4) break;
        for (const char* label : {"main", "overlay"}) {
            ASSERT_TRUE(page_is_new(*shell_, label, "__before_the_crash", 60s)) << label;
        }
    }
    for (const std::string page : {"index.html", "overlay.html"}) {
        ASSERT_TRUE(logged(log,
                           "the web process of corvane://localhost/" + page +
                               " crashed; it ended 4 times within a minute, so the page is loaded again when its "
                               "window is next shown, or once the minute has passed",
                           60s));
    }
    EXPECT_FALSE(visible("main"));

    ASSERT_TRUE(show("main"));
    EXPECT_TRUE(page_is_new(*shell_, "main", "__before_the_crash", 60s)) << views_state();
    EXPECT_TRUE(logged(log, "loading corvane://localhost/index.html again: its window is shown"));
    const bool drawn = settings_page_drawn_within(30s);
    EXPECT_TRUE(drawn) << "the settings page is not drawn after its window was shown";
    screenshot("settings-window-after-four-web-process-crashes");

    // The hidden indicator, once the first of the four crashes is a minute old.
    EXPECT_TRUE(page_is_new(*shell_, "overlay", "__before_the_crash", 120s)) << views_state();
    EXPECT_TRUE(logged(log, "loading corvane://localhost/overlay.html again: a minute has passed"));
    EXPECT_TRUE(page_becomes_true("overlay", "return document.querySelector('.pill .chip') !== null;"))
        << "the indicator forgot the translate mode";
}

// The views of the app's two windows. Main thread.
std::vector<WebKitWebView*> app_views() {
    std::vector<WebKitWebView*> views;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) views.push_back(WEBKIT_WEB_VIEW(child));
    }
    g_list_free(toplevels);
    return views;
}

// WebKit ends a web process for some reasons without telling the views, and reloads a view it
// ended that way only once it is shown: a hidden page stayed dead, every call to it refused (a
// busy machine starting both pages at once). The shell sees the cleared address and loads each
// page again. The untold end: the views' web process ended while their handlers do not listen.
TEST_F(GtkShellTest, HiddenPagesWhoseWebProcessEndsUntoldAreLoadedAgain) {
    corvane::testing::LogCapture log;
    for (const char* label : {"main", "overlay"}) {
        wait_for_page(label);
        EXPECT_EQ(eval(label, "window.__before_the_end = true; return true;"), true);
    }
    ASSERT_TRUE(run_on_main(*shell_, [] {
        const auto views = app_views();
        ASSERT_EQ(views.size(), 2u);
        const guint terminated = g_signal_lookup("web-process-terminated", WEBKIT_TYPE_WEB_VIEW);
        for (WebKitWebView* view : views) {
            // The shell's handlers, which take no data (GLib matches none by the signal alone).
            EXPECT_GT(g_signal_handlers_block_matched(
                          view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), terminated, 0,
                          nullptr, nullptr, nullptr),
                      0u);
        }
        webkit_web_view_terminate_web_process(views[0]);  // the process the two views share
    }));
    for (const std::string page : {"index.html", "overlay.html"}) {
        EXPECT_TRUE(logged(
            log, "the web process of corvane://localhost/" + page + " ended without a word; loading the page again",
            60s));
    }
    for (const char* label : {"main", "overlay"}) {
        SCOPED_TRACE(label);
        // A new document whose bridge answers.
        EXPECT_TRUE(wait_until(
            [&] {
                auto reply = evaluate_in_page(*shell_, label,
                                              "if (window.__before_the_end || !window.__corvane_event) return false;"
                                              "return await window.webkit.messageHandlers.corvane.postMessage("
                                              "{type: 'invoke', cmd: 'echo', args: {n: 7}});",
                                              2000);
                return reply && *reply == Json{{"n", 7}};
            },
            60s));
    }
    EXPECT_FALSE(visible("main"));
    EXPECT_FALSE(visible("overlay"));
}

// The message box a page's script dialog became: the visible GtkMessageDialog titled "Corvane".
// Main thread.
GtkMessageDialog* open_script_dialog() {
    GtkMessageDialog* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        if (title != nullptr && std::string(title) == "Corvane") found = GTK_MESSAGE_DIALOG(l->data);
    }
    g_list_free(toplevels);
    return found;
}

// Pages call alert, confirm and prompt as usual: the shell shows each as its own message box
// titled with the application's name and the message as its text, and the page gets the answer
// the user clicked. The loop goes on while a box is open.
TEST_F(GtkShellTest, ScriptDialogsAreTheAppsOwnMessageBoxes) {
    ASSERT_TRUE(show("main"));
    wait_for_page("main");
    // Opens a dialog from the page without waiting for it (the page waits until it is answered),
    // reads the box and clicks the button that answers `response` (typing `typed` first).
    const auto answer = [&](const std::string& call, GtkResponseType response, const char* typed = nullptr,
                            bool take_screenshot = false) {
        EXPECT_EQ(eval("main", "window.__answer = undefined; return true;"), true);
        start_in_page("Corvane", "window.__answer = " + call + ";");
        std::string shown;
        const bool opened =
            wait_until([&] { return *on_main(*shell_, [] { return open_script_dialog() != nullptr; }); }, 10s);
        EXPECT_TRUE(opened) << call;
        if (!opened) return Json();
        // The box holds no loop of its own: other work runs on the main loop itself, not nested.
        EXPECT_TRUE(run_on_main(*shell_, [&] {
            EXPECT_EQ(g_main_depth(), 1);
            GtkMessageDialog* box = open_script_dialog();
            gchar* text = nullptr;
            g_object_get(box, "text", &text, nullptr);
            shown = text != nullptr ? text : "";
            g_free(text);
            if (typed != nullptr) {
                GList* fields = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(box)));
                for (GList* f = fields; f != nullptr; f = f->next) {
                    if (GTK_IS_ENTRY(f->data)) gtk_entry_set_text(GTK_ENTRY(f->data), typed);
                }
                g_list_free(fields);
            }
        }));
        if (take_screenshot) {
            std::this_thread::sleep_for(300ms);  // let the box draw: nothing to wait for on X
            screenshot("script-alert");
        }
        EXPECT_TRUE(run_on_main(*shell_, [&] {
            GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(open_script_dialog()), response);
            ASSERT_NE(button, nullptr);
            gtk_button_clicked(GTK_BUTTON(button));
        }));
        const bool answered = page_becomes_true("main", "return window.__answer !== undefined;");
        EXPECT_TRUE(answered) << call;
        EXPECT_FALSE(*on_main(*shell_, [] { return open_script_dialog() != nullptr; })) << "the box is gone";
        return Json{{"text", shown}, {"answer", answered ? eval("main", "return window.__answer;") : Json()}};
    };

    // {call, button, typed, what the box says, what the page gets}
    const std::vector<std::tuple<std::string, GtkResponseType, const char*, std::string, Json>> cases = {
        {"(alert('Download failed: could not resolve the host'), 'closed')", GTK_RESPONSE_OK, nullptr,
         "Download failed: could not resolve the host", "closed"},
        {"confirm('Delete the model?')", GTK_RESPONSE_OK, nullptr, "Delete the model?", true},
        {"confirm('Delete the model?')", GTK_RESPONSE_CANCEL, nullptr, "Delete the model?", false},
        {"prompt('Name the snippet', 'sig')", GTK_RESPONSE_OK, "signature", "Name the snippet", "signature"},
        {"prompt('Name the snippet', 'sig')", GTK_RESPONSE_CANCEL, nullptr, "Name the snippet", nullptr},
        // A message of megabytes held the main thread for minutes: the box shows its start.
        {"(alert('x'.repeat(10 * 1024 * 1024)), 'closed')", GTK_RESPONSE_OK, nullptr,
         std::string(kMaxDialogChars, 'x') + "…", "closed"},
    };
    bool first = true;
    for (const auto& [call, button, typed, text, result] : cases) {
        SCOPED_TRACE(call);
        const Json got = answer(call, button, typed, first);
        // Without its own box the page stays blocked in WebKit's dialog: nothing more can be asked.
        ASSERT_FALSE(got.is_null()) << "no message box titled Corvane";
        EXPECT_EQ(got, (Json{{"text", text}, {"answer", result}}));
        first = false;
    }
}

// A box shows at most a few thousand characters on a few dozen lines of a page's message, cut
// between characters.
TEST(ScriptDialogText, LongMessagesAreCutBetweenCharacters) {
    auto repeat = [](const std::string& piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Delete the model?", "Delete the model?"},
        {"", ""},
        {repeat("a", kMaxDialogChars), repeat("a", kMaxDialogChars)},
        {repeat("a", kMaxDialogChars + 1), repeat("a", kMaxDialogChars) + "…"},
        {repeat("a", kMaxDialogChars - 1) + "éé", repeat("a", kMaxDialogChars - 1) + "é…"},
        {repeat("字", 2 * kMaxDialogChars), repeat("字", kMaxDialogChars) + "…"},
        {repeat("line\n", kMaxDialogLines - 1) + "line", repeat("line\n", kMaxDialogLines - 1) + "line"},
        {repeat("line\n", 2 * kMaxDialogLines), repeat("line\n", kMaxDialogLines - 1) + "line…"},
    };
    for (const auto& [message, shown] : cases) {
        EXPECT_EQ(script_dialog_text(message), shown) << message.substr(0, 40);
    }
}

using corvane::testing::BusyThreads;

// Counts GDK's and GTK's critical warnings while alive (they are still printed).
class Criticals {
public:
    Criticals() {
        for (const char* domain : {"Gdk", "Gtk"}) {
            handlers_.emplace_back(domain,
                                   g_log_set_handler(domain, G_LOG_LEVEL_CRITICAL, &Criticals::count_one, this));
        }
    }
    ~Criticals() {
        for (const auto& [domain, id] : handlers_) g_log_remove_handler(domain, id);
    }
    int count() const { return count_.load(); }

private:
    static void count_one(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
        static_cast<Criticals*>(self)->count_++;
        g_log_default_handler(domain, level, message, nullptr);
    }
    std::atomic<int> count_{0};
    std::vector<std::pair<const char*, guint>> handlers_;
};

// As on a first run: no shader or other drawing cache from an earlier run of the pages.
class GtkShellFirstRunTest : public GtkShellTest {
protected:
    void SetUp() override {
        ASSERT_EQ(setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1), 0);
        GtkShellTest::SetUp();
    }
    corvane::testing::ScratchDir cache_;
};

// On a machine whose processors are all busy, the settings window, shown on a first run, draws
// its page with no input at all (no click, no resize), and nothing in GDK or GTK complains.
TEST_F(GtkShellFirstRunTest, TheSettingsPageDrawsOnABusyMachineWithoutInput) {
    Criticals criticals;
    BusyThreads busy(std::max(1u, std::thread::hardware_concurrency()));
    const auto shown_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(show("main"));
    // The page reports its loaded state through the bridge: the sidebar with its tabs.
    ASSERT_TRUE(wait_until(
        [&] {
            auto loaded = evaluate_in_page(
                *shell_, "main",
                "return [...document.querySelectorAll('button')].some(b => b.textContent === 'Hotkeys');", 2000);
            return loaded && *loaded == Json(true);
        },
        60s))
        << "the page never left \"Loading…\"";
    const auto loaded_at = std::chrono::steady_clock::now();
    // The fault this guards against kept "Loading…" (or nothing) on screen after the page was
    // loaded: for seconds while software GL built its shaders, on a busier machine for half a
    // minute and more. The web process paints on the processor, which needs no shaders; how soon
    // the page shows is the start-up benchmark's to measure, not a time limit's here, where the
    // machine may be busier still.
    const auto web = web_processes();
    ASSERT_FALSE(web.empty());
    EXPECT_TRUE(environment_of(web[0]).contains("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"));
    // What the X server shows: the drawn page, without any input.
    const bool drawn = settings_page_drawn_within(60s);
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("loaded %lld ms after show, drawn %lld ms after that\n",
                static_cast<long long>(ms(loaded_at - shown_at)),
                static_cast<long long>(ms(std::chrono::steady_clock::now() - loaded_at)));
    screenshot("settings-window-under-load");
    EXPECT_TRUE(drawn) << "the page is loaded but the window still shows \"Loading…\"";
    EXPECT_EQ(criticals.count(), 0);
}

// A setup hook that throws ends the loop with 1 instead of leaving the app half-built.
TEST(GtkShellStartUp, ASetupThatThrowsEndsTheLoopWithOne) {
    auto shell = create_gtk_shell();
    ASSERT_TRUE(shell) << shell.error().chain();
    ShellHooks hooks;
    hooks.setup = [](Shell&) -> util::Result<void> { throw util::ProgrammingError("a thread could not be started"); };
    EXPECT_EQ((*shell)->run(std::move(hooks)), 1);
}

}  // namespace
}  // namespace corvane::platform::gtk
