/*
 * Routes the settings window's IPC commands. `dispatch_command` looks the name up in a table and
 * builds a `Call` holding the request, the resolver and, where the row asks for it, the registered
 * `Managed`. It then runs the body. A body returns a `Reply`: either a value or error that is
 * answered at once, or `kLater` when the body has arranged for the resolver itself. That happens
 * from a worker callback for saving settings and downloads, and from the shared `ProbeThread` for
 * desktop and audio probes. Platform hooks come from the shell's registered `Services`, with
 * defaults filled in for every unset member.
 */
#include "commands.h"

#include <mutex>
#include <set>

#include "actions.h"
#include "audio.h"
#include "config.h"
#include "tray.h"
#include "util/fs.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/thread.h"

namespace corvane::commands {

namespace {

// The log target for errors raised while filling in default services.
constexpr const char* kTarget = "corvane_lib::commands";

using util::Json;

// The defaults are filled in afresh on each call. When no Services is registered, or the
// registered one has no probe thread, with_defaults starts a new ProbeThread each time.
Services services_of(platform::Shell& app) {
    auto registered = app.try_state<Services>();
    return registered ? registered->with_defaults() : Services{}.with_defaults();
}

// One request on its way through the handler.
struct Call {
    platform::Shell& app;
    const platform::IpcRequest& request;
    platform::Resolver resolver;
    std::shared_ptr<engines::Managed> managed;  // set for commands that take it

    // Chooses between two messages: "missing" when the arguments are not an object or lack the
    // key, otherwise the type message. For example, {"on":"yes"} gives "command
    // set_translate_mode: the argument on must be a boolean".
    util::Error refusal(const std::string& key, const char* type) const {
        if (!request.args.is_object() || !request.args.contains(key))
            return util::Error("command " + request.command + " is missing the argument " + key);
        return util::Error("command " + request.command + ": the argument " + key + " must be " + type);
    }

    // Each reader checks shape, presence and JSON type in one condition; any failure goes to
    // refusal, which tests again to decide which message to give.
    util::Result<std::string> string_arg(const std::string& key) const {
        if (request.args.is_object() && request.args.contains(key) && request.args.at(key).is_string())
            return request.args.at(key).get<std::string>();
        return refusal(key, "a string");
    }
    util::Result<bool> bool_arg(const std::string& key) const {
        if (request.args.is_object() && request.args.contains(key) && request.args.at(key).is_boolean())
            return request.args.at(key).get<bool>();
        return refusal(key, "a boolean");
    }
    util::Result<Json> object_arg(const std::string& key) const {
        if (request.args.is_object() && request.args.contains(key) && request.args.at(key).is_object())
            return request.args.at(key);
        return refusal(key, "an object");
    }
    platform::AppHandle handle() const { return app.shared_from_this(); }
};

// A command's outcome: a reply now, or none when the command answers later itself.
using Reply = std::optional<util::Result<Json>>;
// Returned by bodies that keep the resolver and answer it themselves; dispatch_command then sends
// nothing.
constexpr std::nullopt_t kLater = std::nullopt;

// With no argument the reply is JSON null.
Reply ok(Json value = nullptr) { return util::Result<Json>(std::move(value)); }
// Keeps only the outermost message of a failure from the body. dispatch_command reduces refusals
// to their outer message too.
Reply fail(const util::Error& error) { return util::Result<Json>(util::Error(err(error))); }
// A refusal before the body ran (shell-side error texts are complete messages already).
Reply refuse(util::Error error) { return util::Result<Json>(std::move(error)); }

// ---- bodies that read or forward

Reply get_settings(Call& call) {
    // The settings are copied under the lock; the guard is released at the end of this statement,
    // so serialisation runs outside the lock.
    const config::Settings copy = *util::lock_or_die(call.managed->shared->settings, "settings");
    return ok(copy.to_json());
}

Reply list_languages(Call&) {
    Json rows = Json::array();
    for (const auto& language : config::LANGUAGES)
        rows.push_back(Json{{"code", std::string(language.code)}, {"label", std::string(language.name)}});
    return ok(std::move(rows));
}

Reply get_translate_mode(Call& call) { return ok(call.managed->shared->translate_mode.load()); }

Reply set_translate_mode(Call& call) {
    auto on = call.bool_arg("on");
    if (!on) return refuse(on.error());
    // The mode changes before the tray refresh, so the tray shows the new mode.
    actions::set_translate_mode(call.handle(), *call.managed, *on);
    tray::update_status(call.app);
    return ok();
}

Reply set_settings_command(Call& call) {
    auto value = call.object_arg("settings");
    if (!value) return refuse(value.error());
    // A settings object that cannot be read is refused with its full error chain folded into one
    // message.
    auto settings = config::settings_from_value(*value);
    if (!settings)
        return refuse(
            util::Error("command set_settings: the argument settings cannot be read: " + settings.error().chain()));
    // Saved on a worker: the reply follows once the file is written and the change applied.
    actions::save_settings(call.handle(), call.managed, std::move(settings).value(),
                           [app = call.handle(), resolver = call.resolver](util::Result<void> saved) {
                               // The handle and resolver are captured by value so they outlive
                               // this Call. On a failed save the tray is left untouched and only
                               // the outer message is sent back.
                               if (!saved) {
                                   resolver.reject(err(saved.error()));
                                   return;
                               }
                               tray::update_status(*app);
                               resolver.resolve(nullptr);
                           });
    return kLater;
}

Reply reload_ai(Call& call) {
    // Replies at once; the reply does not wait for the reload to finish.
    actions::reload_ai(call.handle());
    return ok();
}

Reply get_stats(Call& call) {
    // The summary is computed while the stats lock is held, and the guard drops at the end of the
    // statement.
    stats::StatsSummary summary = util::lock_or_die(call.managed->shared->stats, "stats")->summary();
    return ok(summary.to_json());
}

Reply get_about(Call& call) {
    Json credits = Json::array();
    for (auto line : ABOUT_CREDITS) credits.push_back(std::string(line));
    Json about = Json::object();
    about["version"] = std::string(VERSION);
    about["tier"] = std::string(capability::to_string(call.managed->caps.tier));
    about["credits"] = std::move(credits);
    return ok(std::move(about));
}

Reply get_capabilities(Call& call) { return ok(call.managed->caps.to_json()); }

// Runs `probe` on the probe thread and answers with its value there: the probes talk to the X
// server or the audio library, which the main thread must never wait for.
Reply answer_from_probe_thread(Call& call, const Services& services, std::function<Json()> probe) {
    // probes is empty when ProbeThread::start failed inside with_defaults.
    if (!services.probes) return fail(util::Error("the probe thread could not be started"));
    const bool queued = services.probes->post([resolver = call.resolver, probe = std::move(probe)] {
        // When the probe fails, the request is rejected with the error's outer message rather than
        // left unanswered.
        auto answered = util::catch_boundary("a probe", [&] { resolver.resolve(probe()); });
        if (!answered) resolver.reject(err(answered.error()));
    });
    // post returns false once the probe thread's receiving end is gone.
    if (!queued) return fail(util::Error("the probe thread has ended"));
    return kLater;
}

Reply get_permissions(Call& call) {
    const Services services = services_of(call.app);
    // The status function is copied into the task, because this Services copy goes out of scope
    // before the probe runs.
    return answer_from_probe_thread(call, services, [status = services.permission_status] { return status(); });
}

Reply request_permission(Call& call) {
    auto which = call.string_arg("which");
    if (!which) return refuse(which.error());
    // Unlike the status query, the request itself runs on the calling thread.
    services_of(call.app).request_permission(*which);
    return ok();
}

Reply list_input_devices(Call& call) {
    const Services services = services_of(call.app);
    return answer_from_probe_thread(call, services, [devices = services.input_devices] {
        Json names = Json::array();
        for (auto& name : devices()) names.push_back(std::move(name));
        return names;
    });
}

// record_correction and dismiss_hotword_suggestion: change the tracker and save it under its
// lock; a failed save is dropped (the change stays in memory for the next save).
Reply change_tracker(Call& call, void (hotwords::CorrectionTracker::*change)(std::string_view, std::string_view)) {
    auto from = call.string_arg("from");
    if (!from) return refuse(from.error());
    auto to = call.string_arg("to");
    if (!to) return refuse(to.error());
    // The lock is held through the save, so the file reflects this change and concurrent changes
    // cannot interleave with the write.
    auto tracker = util::lock_or_die(call.managed->corrections, "corrections");
    ((*tracker).*change)(*from, *to);
    util::ignore(save_tracker(*tracker, call.managed->shared->services.data_dir),
                 "the change stays in memory and the next successful save writes it");
    return ok();
}

Reply get_hotword_suggestions(Call& call) {
    std::vector<config::HotwordEntry> suggestions =
        util::lock_or_die(call.managed->corrections, "corrections")->suggestions();
    Json rows = Json::array();
    for (const auto& s : suggestions) rows.push_back(Json{{"from", s.from}, {"to", s.to}});
    return ok(std::move(rows));
}

Reply report_webview_crash(Call& call) {
    auto value = call.object_arg("report");
    if (!value) return refuse(value.error());
    WebviewCrashReport report;
    // The three fields are checked in order and the first bad one refuses the call. A report
    // without "stack" ends in "missing field stack"; a numeric stack ends in "the field stack must
    // be a string".
    for (auto [key, field] : {std::pair{"message", &report.message}, std::pair{"stack", &report.stack},
                              std::pair{"window", &report.window}}) {
        if (!value->contains(key) || !value->at(key).is_string())
            return refuse(util::Error(std::string("command report_webview_crash: the argument report is not a "
                                                  "struct WebviewCrashReport: ") +
                                      (value->contains(key) ? "the field " : "missing field ") + key +
                                      (value->contains(key) ? " must be a string" : "")));
        *field = value->at(key).get<std::string>();
    }
    auto reported = services_of(call.app).report_webview_crash(report);
    if (!reported) return fail(reported.error());
    return ok();
}

Reply open_logs_folder(Call& call) {
    auto opened = services_of(call.app).open_logs_folder(call.app);
    if (!opened) return fail(opened.error());
    return ok();
}

// ---- model commands

Reply list_models(Call& call) {
    Json rows = Json::array();
    // The Managed fetched by dispatch is not used; the folder comes from data_dir_of.
    for (const auto& status : models::statuses(engines::models_dir(data_dir_of(call.app))))
        rows.push_back(status.to_json());
    return ok(std::move(rows));
}

Reply delete_model(Call& call) {
    auto id = call.string_arg("id");
    if (!id) return refuse(id.error());
    if (auto deleted = actions::delete_model(call.handle(), data_dir_of(call.app), *id); !deleted)
        return fail(deleted.error());
    return ok();
}

Reply download_model(Call& call) {
    auto id = call.string_arg("id");
    if (!id) return refuse(id.error());
    // An id absent from the catalogue fails before anything is started.
    if (models::spec(*id) == nullptr) return fail(util::Error("unknown model " + *id));
    // The row sets takes_managed to false, so the state is fetched here and its absence gives an
    // ordinary failure rather than a refusal.
    auto managed = call.app.try_state<engines::Managed>();
    if (!managed) return fail(util::Error("download_model: the application state is not registered"));
    const Services services = services_of(call.app);
    // When the download starts, the callback answers later from the worker; when it cannot start,
    // the error is replied now.
    auto started = actions::download_model(call.handle(), managed, *id, services.download, services.clock,
                                           [resolver = call.resolver](util::Result<void> outcome) {
                                               if (outcome) {
                                                   resolver.resolve(nullptr);
                                               } else {
                                                   resolver.reject(err(outcome.error()));
                                               }
                                           });
    if (!started) return fail(started.error());
    return kLater;
}

// takes_managed makes dispatch_command fetch the registered Managed before the body runs, and
// refuse the call when it is absent.
struct Command {
    std::string_view name;
    bool takes_managed;
    Reply (*body)(Call&);
};

// Holds the same names in the same order as COMMAND_NAMES; the two tracker commands share
// change_tracker and differ only in the member they call.
const std::array<Command, 20> kCommands{{
    {"get_settings", true, get_settings},
    {"set_settings", true, set_settings_command},
    {"list_languages", false, list_languages},
    {"get_translate_mode", true, get_translate_mode},
    {"set_translate_mode", true, set_translate_mode},
    {"list_models", true, list_models},
    {"download_model", false, download_model},
    {"delete_model", false, delete_model},
    {"reload_ai", false, reload_ai},
    {"get_stats", true, get_stats},
    {"get_about", true, get_about},
    {"get_capabilities", true, get_capabilities},
    {"get_permissions", false, get_permissions},
    {"request_permission", false, request_permission},
    {"list_input_devices", false, list_input_devices},
    {"record_correction", true, [](Call& c) { return change_tracker(c, &hotwords::CorrectionTracker::record); }},
    {"get_hotword_suggestions", true, get_hotword_suggestions},
    {"dismiss_hotword_suggestion", true,
     [](Call& c) { return change_tracker(c, &hotwords::CorrectionTracker::dismiss); }},
    {"report_webview_crash", false, report_webview_crash},
    {"open_logs_folder", false, open_logs_folder},
}};

}  // namespace

// The receiver is shared into the thread's loop, which runs posted probes one at a time in posting
// order. The loop ends when recv yields no value.
util::Result<std::shared_ptr<ProbeThread>> ProbeThread::start() {
    auto [sender, receiver] = util::channel<std::function<void()>>();
    auto probes = std::make_shared<util::Receiver<std::function<void()>>>(std::move(receiver));
    // A spawn failure is returned to the caller and no ProbeThread is made.
    TRY(util::spawn(
        "probes",
        [probes] {
            while (std::optional<std::function<void()>> probe = probes->recv()) (*probe)();
        },
        util::ThreadKind::Service));
    // Built with new because the constructor is private to the class.
    return std::shared_ptr<ProbeThread>(new ProbeThread(std::move(sender)));
}

bool ProbeThread::post(std::function<void()> probe) { return probes_.send(std::move(probe)); }

// Works on a copy, so the registered Services stays as registered.
Services Services::with_defaults() const {
    Services out = *this;
    if (!out.permission_status) {
        // The default status reports every permission as not determined and the whole as not
        // ready.
        out.permission_status = [] {
            return Json{{"microphone", "not_determined"},
                        {"accessibility", "not_determined"},
                        {"input_monitoring", "not_determined"},
                        {"ready", false}};
        };
    }
    if (!out.request_permission) out.request_permission = [](const std::string&) {};
    if (!out.input_devices) out.input_devices = [] { return std::vector<std::string>{}; };
    if (!out.probes) {
        auto started = ProbeThread::start();
        if (started) {
            out.probes = std::move(started).value();
        } else {
            log::error(kTarget, "the probe thread could not be started: {}", started.error().chain());
        }
    }
    if (!out.download) {
        out.download = [](std::string_view base_url, const std::filesystem::path& dir, const models::ModelSpec& spec,
                          const models::Progress& progress) { return models::download(base_url, dir, spec, progress); };
    }
    // A non-owning shared_ptr: the no-op deleter leaves the process-wide system clock alive.
    if (!out.clock) out.clock = std::shared_ptr<util::Clock>(&util::system_clock(), [](util::Clock*) {});
    if (!out.report_webview_crash) {
        out.report_webview_crash = crashes::ipc::report_webview_crash;
    }
    if (!out.open_logs_folder) {
        out.open_logs_folder = [](platform::Shell& app) {
            return crashes::ipc::open_logs_folder(
                [&app](const std::filesystem::path& folder) { return app.open_folder(folder); });
        };
    }
    return out;
}

std::string err(const util::Error& error) { return error.outer(); }

// Prefers the data-directory provider of the registered pipeline; before registration,
// config::data_dir itself serves as the provider.
config::DataDirProvider data_dir_of(platform::Shell& app) {
    if (auto managed = app.try_state<engines::Managed>()) return managed->shared->services.data_dir;
    return config::data_dir;
}

bool dispatch_command(platform::Shell& app, const platform::IpcRequest& request, platform::Resolver resolver) {
    const Command* command = nullptr;
    // A linear scan with no early exit. Because the table's names are distinct, at most one entry
    // matches.
    for (const auto& c : kCommands)
        if (c.name == request.command) command = &c;
    if (command == nullptr) return false;

    Call call{app, request, resolver, nullptr};
    if (command->takes_managed) {
        call.managed = app.try_state<engines::Managed>();
        if (!call.managed) {
            // A known command is still answered, with a rejection, so true is returned.
            resolver.reject("command " + request.command + " needs the application state, which is not registered yet");
            return true;
        }
    }
    Reply reply = command->body(call);
    if (!reply) return true;  // answered later by the command itself
    if (*reply) {
        resolver.resolve(std::move(reply->value()));
    } else {
        // Both refusals and failures reach the page as their outermost message only.
        resolver.reject(reply->error().outer());
    }
    return true;
}

util::Result<void> save_tracker_to(const hotwords::CorrectionTracker& tracker, const std::filesystem::path& path) {
    // The whole tracker is written through write_atomic, so a failed write leaves the previous
    // file as it was.
    return util::write_atomic(path, tracker.to_json());
}

util::Result<void> save_tracker(const hotwords::CorrectionTracker& tracker, const config::DataDirProvider& data_dir) {
    return save_tracker_to(tracker, data_dir() / hotwords::CORRECTIONS_FILE);
}

}  // namespace corvane::commands
