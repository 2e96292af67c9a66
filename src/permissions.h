#pragma once

#include "platform/desktop.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The permissions dictation needs: the microphone, posting synthesised keys ("accessibility")
// and observing global keys ("input_monitoring"). On Linux they are what the desktop allows
// rather than a user's grant: key synthesis needs the XTEST extension, key listening needs
// XInput2 on an X11 session, and no microphone permission exists.
namespace corvane::permissions {

enum class PermissionState : std::uint8_t { Granted = 0, Denied = 1, NotDetermined = 2, NotRequired = 3 };

// "granted", "denied", "not_determined", "not_required".
std::string_view to_string(PermissionState state);

struct PermissionStatus {
    PermissionState microphone = PermissionState::NotDetermined;
    PermissionState accessibility = PermissionState::NotDetermined;
    PermissionState input_monitoring = PermissionState::NotDetermined;
    // Every permission granted or not required (a permission that is not required can never
    // become granted).
    bool ready = false;
    // Why the microphone, accessibility or input monitoring is unavailable, when known.
    std::string microphone_detail;
    std::string accessibility_detail;
    std::string input_monitoring_detail;

    // {"microphone", "accessibility", "input_monitoring", "ready"} in this order, then
    // "details" {permission: why} only when the desktop explained a denial.
    nlohmann::ordered_json to_json() const;
};

// The current state of each permission. Never fails, shows nothing. Thread-safe as far as the
// desktop is. No microphone permission exists here: the microphone is "not_required" unless
// `microphone_problem` says why it cannot be opened (no sound server, no device), which makes
// it "denied" with that reason.
PermissionStatus status(platform::Desktop& desktop, std::string_view microphone_problem = {});

// Asks for one permission by its JSON key ("microphone", "accessibility", "input_monitoring";
// exact). Opens the desktop's privacy pane for the two key permissions (nothing on Linux); the
// microphone needs no asking on Linux. Any other text does nothing.
void request(std::string_view which, platform::Desktop& desktop);

}  // namespace corvane::permissions
