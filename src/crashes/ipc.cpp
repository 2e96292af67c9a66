#include "crashes/ipc.h"

#include "config.h"
#include "crashes/crashes.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/text.h"

#include <fmt/format.h>

#include <set>

namespace corvane::crashes::ipc {

namespace {

// The window keys whose report was queued during this launch. Nothing removes entries.
util::Guarded<std::set<std::string>>& reported_windows() {
    static auto* set = new util::Guarded<std::set<std::string>>();
    return *set;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

util::Result<void> report_webview_crash(const WebviewCrashReport& report) {
    if (is_blank(report.message)) {
        return util::Error(
            "Crash report has an empty message — nothing was queued. Include the error message in the report.");
    }
    const std::string key = cut_at_char_boundary(report.window, kMaxWindowKeyBytes);
    {
        auto windows = util::lock_or_die(reported_windows(), "reported windows");
        if (!windows->insert(key).second) return util::ok();
    }
    Event event;
    event.level = Level::Error;
    Exception exception;
    exception.type = "WebviewCrash";
    exception.value = cut_at_char_boundary(report.message, kMaxReportTextBytes);
    exception.mechanism = Mechanism{"webview", false};
    event.exception.push_back(std::move(exception));
    event.tags["window"] = key;
    event.extra["stack"] = util::Json(cut_at_char_boundary(report.stack, kMaxReportTextBytes));
    util::ignore(Hub::current().capture_event(std::move(event)), "the event id is of no use to the page");
    return util::ok();
}

util::Result<void> open_logs_folder(const Opener& opener, const config::DataDirProvider& data_dir) {
    const std::filesystem::path folder = data_dir();
    const std::string shown = util::lossy_utf8(folder.string());
    util::Error failed;
    if (!opener) {
        failed = util::Error(fmt::format("Could not open the logs folder — it lives at {}", shown));
    } else if (auto opened = opener(folder); !opened) {
        // The whole reason, so a desktop without a file manager says so.
        failed = util::Error(
            fmt::format("Could not open the logs folder ({}) — it lives at {}", opened.error().chain(), shown));
    } else {
        return util::ok();
    }
    log::warn("corvane_lib::crashes::ipc", "{}", failed.outer());
    return failed;
}

util::Result<void> open_logs_folder(platform::Shell& app, const config::DataDirProvider& data_dir) {
    return open_logs_folder([&app](const std::filesystem::path& folder) { return app.open_folder(folder); }, data_dir);
}

}  // namespace corvane::crashes::ipc
