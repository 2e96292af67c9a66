/*
 * Reports what dictation may use by asking the desktop whether key synthesis and key listening are
 * available, plus an optional microphone problem supplied by the caller. status maps each
 * capability to Granted or Denied, and the microphone to NotRequired or Denied. It keeps the
 * desktop's reason only for what is unavailable, and it sets ready when all three are usable.
 * to_json serialises that result in a fixed key order. request opens the matching privacy pane for
 * either key permission and only logs for the microphone.
 */
#include "permissions.h"

#include "util/log.h"

namespace corvane::permissions {
namespace {

constexpr std::string_view kTarget = "corvane_lib::permissions";

PermissionState from_capability(const platform::Capability& capability) {
    // A capability is either available or not, so this mapping never yields NotDetermined or
    // NotRequired.
    return capability.available ? PermissionState::Granted : PermissionState::Denied;
}

bool usable(PermissionState state) {
    // NotDetermined counts as unusable, like Denied, so an unchecked permission keeps ready false.
    return state == PermissionState::Granted || state == PermissionState::NotRequired;
}

}  // namespace

std::string_view to_string(PermissionState state) {
    switch (state) {
        case PermissionState::Granted:
            return "granted";
        case PermissionState::Denied:
            return "denied";
        case PermissionState::NotDetermined:
            return "not_determined";
        case PermissionState::NotRequired:
            return "not_required";
    }
    // A value outside the four enumerators is reported as "not_determined".
    return "not_determined";
}

nlohmann::ordered_json PermissionStatus::to_json() const {
    nlohmann::ordered_json out;
    out["microphone"] = to_string(microphone);
    out["accessibility"] = to_string(accessibility);
    out["input_monitoring"] = to_string(input_monitoring);
    out["ready"] = ready;
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    if (!microphone_detail.empty()) details["microphone"] = microphone_detail;
    if (!accessibility_detail.empty()) details["accessibility"] = accessibility_detail;
    if (!input_monitoring_detail.empty()) details["input_monitoring"] = input_monitoring_detail;
    // Empty details are left out entirely, so a fully granted status has exactly four keys.
    if (!details.empty()) out["details"] = std::move(details);
    return out;
}

PermissionStatus status(platform::Desktop& desktop, std::string_view microphone_problem) {
    const platform::Capability synthesis = desktop.key_synthesis();
    const platform::Capability listening = desktop.key_listening();
    PermissionStatus status;
    // An empty problem string means the microphone needs no permission. Any text makes it Denied
    // and becomes its detail.
    status.microphone = microphone_problem.empty() ? PermissionState::NotRequired : PermissionState::Denied;
    status.microphone_detail = std::string(microphone_problem);
    status.accessibility = from_capability(synthesis);
    status.input_monitoring = from_capability(listening);
    // The desktop's detail is kept only for a denial, so a granted capability's detail never
    // appears in the JSON.
    if (!synthesis.available) status.accessibility_detail = synthesis.detail;
    if (!listening.available) status.input_monitoring_detail = listening.detail;
    // Example: microphone NotRequired, accessibility Granted, input monitoring Denied gives ready
    // false.
    status.ready = usable(status.microphone) && usable(status.accessibility) && usable(status.input_monitoring);
    return status;
}

// The match is exact and case-sensitive. "Microphone" or an unknown key does nothing.
void request(std::string_view which, platform::Desktop& desktop) {
    if (which == "input_monitoring") {
        desktop.open_privacy_pane("Privacy_ListenEvent");
    } else if (which == "accessibility") {
        desktop.open_privacy_pane("Privacy_Accessibility");
    } else if (which == "microphone") {
        log::debug(kTarget, "no microphone permission to ask for on this platform");
    }
}

}  // namespace corvane::permissions
