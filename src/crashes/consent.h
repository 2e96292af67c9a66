#pragma once

#include "config.h"
#include "crashes/crashes.h"
#include "crashes/upload.h"
#include "platform/shell.h"
#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Asking the user, once per launch, whether pending crash reports may be sent; the consent
// marker, and moving reports to the archive. Log target "corvane_lib::crashes::consent".
namespace corvane::crashes::consent {

inline constexpr std::string_view kMarkerName = "consented.marker";
inline constexpr std::string_view kMarkerTempName = "consented.marker.tmp";
inline constexpr int kMaxDialogRounds = 4;

struct ConsentAction {
    enum class Kind {
        Nothing,          // no pending report
        Prompt,           // `count` reports pending, no consent on record for any
        UploadConsented,  // consent on record for at least one pending report
    };
    Kind kind = Kind::Nothing;
    std::size_t count = 0;

    bool operator==(const ConsentAction&) const = default;
};

enum class ConsentChoice { Send, DontSend, ViewReports };

// The data directory joined with "crashes".
std::filesystem::path crash_dir(const config::DataDirProvider& data_dir = config::data_dir);

// What this launch should do about the crash folder. A marker that names no pending report is
// deleted here.
ConsentAction next_action(const std::filesystem::path& crash_dir);
// The envelopes in "pending", oldest first; none when the folder cannot be listed.
std::vector<std::filesystem::path> pending_envelopes(const std::filesystem::path& crash_dir);
// The trimmed, non-empty lines of the marker in file order; none when it cannot be read or is
// not UTF-8.
std::vector<std::string> consented_names(const std::filesystem::path& crash_dir);
// Records the file names of `envelopes` (joined by line feeds) as the consent marker, through
// "consented.marker.tmp".
util::Result<void> mark_consented(const std::filesystem::path& crash_dir,
                                  const std::vector<std::filesystem::path>& envelopes);
// Deletes the marker; every error is ignored.
void clear_consent_marker(const std::filesystem::path& crash_dir);
// Moves one envelope into "archive" (replacing a file of its name there), then keeps the
// archive's 10 newest.
util::Result<void> archive_sent(const std::filesystem::path& crash_dir, const std::filesystem::path& envelope);
// Moves every pending envelope into the archive; the number moved. The first failing move ends
// it with that error (what was moved stays moved, the archive is not pruned then).
util::Result<std::size_t> decline(const std::filesystem::path& crash_dir);

// The dialog's texts and buttons ("Send", "Don't Send", "View Reports", in this order).
struct DialogText {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};
DialogText consent_dialog_text(std::size_t count);
// The choice for the button the user picked: 0 Send, 1 Don't Send, 2 View Reports. nullopt
// (the dialog was closed by the window manager or Escape) means Don't Send.
ConsentChoice choice_for_button(std::optional<std::size_t> button);

// What the scan needs from the rest of the application.
struct ConsentServices {
    // Shows the dialog for `count` reports (on the main thread) and returns the answer.
    std::function<util::Result<ConsentChoice>(std::size_t count)> ask;
    // Opens the logs folder; the error is the text for the user.
    std::function<util::Result<void>()> open_logs_folder;
    // "Crash report sent" notification.
    std::function<void()> notify_report_sent;
    std::function<upload::UploadOutcome(const std::filesystem::path& crash_dir, const Dsn& dsn)> upload =
        upload::upload_pending;
};

// The body of the "crash-consent" thread: decide, ask (at most 4 rounds), record, upload.
// The notification follows only an upload in which the server accepted at least one report.
void consent_scan(const std::filesystem::path& crash_dir, std::string_view dsn_text, const ConsentServices& services);

// Starts "crash-consent" (detached) running `consent_scan` on the folder "crashes" of the data
// directory. It is a service thread: a quit does not wait for a user who has not answered yet.
// A failed start is logged ("crash consent: could not spawn scanner thread: {}").
void spawn_consent_scan(ConsentServices services, std::string dsn_text,
                        config::DataDirProvider data_dir = config::data_dir);

// ---- on the application shell

// Receives the consent dialog's answer.
using ChoiceHandler = std::function<void(util::Result<ConsentChoice>)>;
// Shows the dialog itself through `app`'s `ask` and returns at once: the texts above; the answer,
// by its button, reaches `on_choice` on the main thread. Off the main thread `on_choice` receives
// "consent dialog must run on the main thread" at once. Main thread only.
void show_consent_dialog(platform::Shell& app, std::size_t count, ChoiceHandler on_choice);
// `show_consent_dialog` dispatched to `app`'s main thread; the calling worker waits for the
// user's answer while the main loop runs on. Errors: "main-thread dispatch failed: {}" (the loop
// has ended), "main thread dropped the dialog result".
util::Result<ConsentChoice> ask_consent(const platform::AppHandle& app, std::size_t count);
// The notification "Crash report sent. Thanks for helping make Corvane better." (title
// "Corvane"); a failure of the service is only logged.
void notify_report_sent(platform::Shell& app);
// The services of the scan on `app`: its dialog, its opener for the logs folder, its notification.
ConsentServices shell_services(const platform::AppHandle& app, config::DataDirProvider data_dir = config::data_dir);
// `spawn_consent_scan` with `shell_services(app)`.
void spawn_consent_scan(const platform::AppHandle& app, const std::string& dsn_text,
                        config::DataDirProvider data_dir = config::data_dir);

}  // namespace corvane::crashes::consent
