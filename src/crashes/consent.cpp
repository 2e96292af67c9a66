/*
 * Decides, once per launch, what happens to the crash envelopes waiting in the crash folder's
 * "pending" directory, asks the user through injected services, and then records consent or
 * archives the reports. next_action reads the consent marker: a marker naming a still-pending
 * envelope means upload without asking, while a marker naming none is deleted and the pending
 * count decides whether to prompt. consent_scan runs on the service thread that spawn_consent_scan
 * starts. When the user picks Send, the batch's names are written to the marker before the upload,
 * so envelopes still pending at the next launch are uploaded without a new prompt. The shell
 * helpers post the dialog to the main thread and block the worker on a oneshot channel until the
 * answer comes back.
 */
#include "crashes/consent.h"

#include "config.h"
#include "crashes/ipc.h"
#include "crashes/transport.h"
#include "util/channel.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

#include <fmt/format.h>

#include <set>

namespace corvane::crashes::consent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "corvane_lib::crashes::consent";

// Lossy conversion lets any on-disk name be compared as text with the marker's UTF-8 lines.
std::string file_name_text(const fs::path& path) { return util::lossy_utf8(path.filename().string()); }

// An all-whitespace input gives an empty view; "  a.env \r" gives "a.env", so marker lines ending
// in "\r\n" still match.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The envelope keeps its file name inside `folder`; the error names both paths and the system's
// reason.
util::Result<void> move_into(const fs::path& envelope, const fs::path& folder) {
    std::error_code ec;
    fs::rename(envelope, folder / envelope.filename(), ec);
    if (ec)
        return util::Error(
            fmt::format("could not move {} to {}: {}", envelope.string(), folder.string(), ec.message()));
    return util::ok();
}

// Uploads and notifies only when the server accepted at least one report.
void upload_and_notify(const fs::path& dir, const Dsn& dsn, const ConsentServices& services) {
    const upload::UploadOutcome outcome = services.upload(dir, dsn);
    // The notify hook may be left empty, so it is tested before the call.
    if (outcome.kind == upload::UploadOutcome::Kind::Sent && outcome.sent > 0 && services.notify_report_sent) {
        services.notify_report_sent();
    }
}

}  // namespace

fs::path crash_dir(const config::DataDirProvider& data_dir) { return data_dir() / "crashes"; }

std::vector<fs::path> pending_envelopes(const fs::path& dir) { return transport::list_envelopes(dir / "pending"); }

// An unreadable or non-UTF-8 marker yields no names, which next_action treats like a marker naming
// nothing and then deletes.
std::vector<std::string> consented_names(const fs::path& dir) {
    auto text = util::read_utf8_file(dir / kMarkerName);
    if (!text) return {};
    std::vector<std::string> names;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        if (!line.empty()) names.emplace_back(line);
        // A last line without '\n' has end == npos and consumes the rest; "a\n\n b \n" gives ["a",
        // "b"].
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return names;
}

ConsentAction next_action(const fs::path& dir) {
    std::error_code ec;
    // symlink_status does not follow links, so a marker that is a symlink counts as present; on a
    // status error `ec` is set and the marker counts as absent.
    if (fs::exists(fs::symlink_status(dir / kMarkerName, ec))) {
        const std::vector<std::string> names = consented_names(dir);
        const std::set<std::string> consented(names.begin(), names.end());
        for (const fs::path& envelope : pending_envelopes(dir)) {
            // One consented name that is still pending is enough; the count stays 0 because
            // nothing is prompted.
            if (consented.contains(file_name_text(envelope))) return {ConsentAction::Kind::UploadConsented, 0};
        }
        // The marker names only reports that are no longer pending, so it is dropped and the
        // launch falls through to the prompt decision.
        clear_consent_marker(dir);
    }
    // Pending is listed again after the marker has gone, and the count becomes the number shown in
    // the dialog.
    const std::size_t count = pending_envelopes(dir).size();
    if (count == 0) return {ConsentAction::Kind::Nothing, 0};
    return {ConsentAction::Kind::Prompt, count};
}

util::Result<void> mark_consented(const fs::path& dir, const std::vector<fs::path>& envelopes) {
    // The crash folder may not exist yet when consent is recorded.
    if (auto created = transport::create_private_dirs(dir); !created) return created;
    std::string text;
    for (const fs::path& envelope : envelopes) {
        // Names are joined without a trailing line feed; an empty list writes an empty marker,
        // which the next next_action deletes.
        if (!envelope.has_filename()) continue;
        if (!text.empty()) text += '\n';
        text += file_name_text(envelope);
    }
    return util::write_atomic_via(dir / kMarkerName, dir / kMarkerTempName, text);
}

void clear_consent_marker(const fs::path& dir) {
    std::error_code ignored;
    fs::remove(dir / kMarkerName, ignored);
}

util::Result<void> archive_sent(const fs::path& dir, const fs::path& envelope) {
    const fs::path archive = dir / "archive";
    // The archive is created before the path is checked, so it can exist even when this call
    // fails.
    if (auto created = transport::create_private_dirs(archive); !created) return created;
    if (!envelope.has_filename())
        return util::Error(fmt::format("envelope path has no file name: {}", envelope.string()));
    if (auto moved = move_into(envelope, archive); !moved) return moved;
    // Pruning follows only a successful move.
    transport::prune_keep_last(archive);
    return util::ok();
}

// Lists pending again rather than using any earlier batch, so reports that arrived while the
// dialog was open are archived too.
util::Result<std::size_t> decline(const fs::path& dir) {
    const std::vector<fs::path> envelopes = pending_envelopes(dir);
    const fs::path archive = dir / "archive";
    TRY(transport::create_private_dirs(archive));
    std::size_t moved = 0;
    for (const fs::path& envelope : envelopes) {
        if (!envelope.has_filename()) continue;
        // TRY returns the first failed move at once: earlier moves stay done and the prune below
        // is skipped.
        TRY(move_into(envelope, archive));
        ++moved;
    }
    transport::prune_keep_last(archive);
    return moved;
}

DialogText consent_dialog_text(std::size_t count) {
    DialogText text;
    text.message = count == 1
                       ? std::string("Corvane crashed last time. Send the crash report?")
                       : fmt::format("Corvane crashed {} times since you last used it. Send the crash reports?", count);
    text.informative =
        "A report contains a technical crash trace and system info — never your dictated text or audio. "
        "Declining keeps the reports on this computer.";
    text.buttons = {"Send", "Don't Send", "View Reports"};
    return text;
}

ConsentChoice choice_for_button(std::optional<std::size_t> button) {
    if (!button) return ConsentChoice::DontSend;
    switch (*button) {
        case 0:
            return ConsentChoice::Send;
        case 1:
            return ConsentChoice::DontSend;
        // Every index past 1, not only 2, maps to View Reports.
        default:
            return ConsentChoice::ViewReports;
    }
}

void consent_scan(const fs::path& dir, std::string_view dsn_text, const ConsentServices& services) {
    const ConsentAction action = next_action(dir);
    if (action.kind == ConsentAction::Kind::Nothing) return;
    // With consent on record only a DSN is needed; without one the marker and envelopes stay for
    // the next launch.
    if (action.kind == ConsentAction::Kind::UploadConsented) {
        auto dsn = parse_dsn(dsn_text);
        if (!dsn) {
            log::warn(kTarget, "crash consent: consented batch but no usable DSN; will retry next launch");
            return;
        }
        upload_and_notify(dir, *dsn, services);
        return;
    }
    // An empty DSN text means no prompt and no log entry.
    if (dsn_text.empty()) return;
    auto dsn = parse_dsn(dsn_text);
    if (!dsn) {
        log::warn(kTarget, "crash consent: invalid sentry DSN in config ({}); not prompting", dsn.error().outer());
        return;
    }
    // The batch is fixed here, before the dialog, so the marker records exactly the reports the
    // user was asked about; it can be empty if the files vanished since next_action.
    const std::vector<fs::path> batch = pending_envelopes(dir);
    if (batch.empty()) return;
    // Only View Reports leaves the switch by break and repeats the question; after
    // kMaxDialogRounds of it the batch stays pending with no marker.
    for (int round = 1; round <= kMaxDialogRounds; ++round) {
        auto choice = services.ask(batch.size());
        if (!choice) {
            log::warn(kTarget, "crash consent: dialog failed ({}); batch stays pending", choice.error().chain());
            return;
        }
        switch (*choice) {
            case ConsentChoice::Send:
                if (auto marked = mark_consented(dir, batch); !marked) {
                    log::warn(kTarget, "crash consent: could not record consent: {}", marked.error().chain());
                    return;
                }
                upload_and_notify(dir, *dsn, services);
                return;
            case ConsentChoice::DontSend:
                // Decline logs its outcome only; a partial archive leaves the rest pending for the
                // next launch.
                if (auto moved = decline(dir); !moved) {
                    log::warn(kTarget, "crash consent: decline archive failed: {}", moved.error().chain());
                } else {
                    log::info(kTarget, "crash consent: declined, {} report(s) kept locally", *moved);
                }
                return;
            case ConsentChoice::ViewReports:
                if (auto opened = services.open_logs_folder(); !opened) {
                    log::warn(kTarget, "crash consent: {}", opened.error().outer());
                }
                break;
        }
    }
    log::info(kTarget, "crash consent: dialog rounds exhausted; asking again next launch");
}

void spawn_consent_scan(ConsentServices services, std::string dsn_text, config::DataDirProvider data_dir) {
    // A service thread: it may wait on the user's answer for as long as the dialog stays open, and
    // a quit meanwhile must not wait for it.
    auto started = util::spawn(
        "crash-consent",
        [services = std::move(services), dsn_text = std::move(dsn_text), data_dir = std::move(data_dir)] {
            // The crash folder is resolved on the new thread, from the provider moved into the
            // lambda.
            consent_scan(crash_dir(data_dir), dsn_text, services);
        },
        util::ThreadKind::Service);
    if (!started) log::warn(kTarget, "crash consent: could not spawn scanner thread: {}", started.error().chain());
}

void show_consent_dialog(platform::Shell& app, std::size_t count, ChoiceHandler on_choice) {
    // The handler runs at once, on the calling thread, with the error, and the dialog is not
    // shown.
    if (!app.is_main_thread()) return on_choice(util::Error("consent dialog must run on the main thread"));
    const DialogText text = consent_dialog_text(count);
    platform::DialogSpec spec;
    spec.level = platform::DialogSpec::Level::Warning;
    spec.title = text.message;
    spec.message = text.informative;
    spec.buttons = text.buttons;
    spec.cancel_button = 1;  // closing the dialog (Escape, the window manager) declines
    app.ask(spec, [on_choice = std::move(on_choice)](util::Result<std::size_t> button) {
        // A dialog failure reaches the handler unchanged; otherwise the button index is mapped.
        if (!button) return on_choice(button.error());
        on_choice(choice_for_button(*button));
    });
}

util::Result<ConsentChoice> ask_consent(const platform::AppHandle& app, std::size_t count) {
    auto [sender, receiver] = util::oneshot<util::Result<ConsentChoice>>();
    // The dialog closure and its handler each hold a copy of the sender, so the answer can cross
    // back to this worker.
    auto show = [app, count, sender]() mutable {
        show_consent_dialog(*app, count,
                            [sender](util::Result<ConsentChoice> choice) mutable { sender.send(std::move(choice)); });
    };
    if (auto posted = app->dispatch(std::move(show)); !posted) {
        return util::Error(fmt::format("main-thread dispatch failed: {}", posted.error().chain()));
    }
    // The main loop runs on while the dialog is open; only this worker waits, for the user.
    auto answer = receiver.recv();
    // An empty receive, where no answer was delivered, becomes this error.
    if (!answer) return util::Error("main thread dropped the dialog result");
    return std::move(*answer);
}

void notify_report_sent(platform::Shell& app) {
    // The report is sent either way: a notification that cannot be shown is only noted.
    if (auto shown = app.notify("Corvane", "Crash report sent. Thanks for helping make Corvane better."); !shown) {
        log::info(kTarget, "crash consent: the notification could not be shown: {}", shown.error().chain());
    }
}

ConsentServices shell_services(const platform::AppHandle& app, config::DataDirProvider data_dir) {
    ConsentServices services;
    // Each service captures its own copy of the app handle, so the services can outlive this call;
    // upload keeps its default.
    services.ask = [app](std::size_t count) { return ask_consent(app, count); };
    services.open_logs_folder = [app, data_dir = std::move(data_dir)] { return ipc::open_logs_folder(*app, data_dir); };
    services.notify_report_sent = [app] { notify_report_sent(*app); };
    return services;
}

void spawn_consent_scan(const platform::AppHandle& app, const std::string& dsn_text, config::DataDirProvider data_dir) {
    // data_dir is copied into the services (for the logs folder) and then passed on for the crash
    // folder.
    spawn_consent_scan(shell_services(app, data_dir), dsn_text, data_dir);
}

}  // namespace corvane::crashes::consent
