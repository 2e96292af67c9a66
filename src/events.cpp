#include "events.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "util/json.h"

namespace corvane::events {

void emit_quietly(Emitter& emitter, std::string_view event, const util::Json& payload) noexcept {
    try {
        emitter.emit(event, payload);
    } catch (...) {  // a failed emission is ignored
    }
}

util::Json pipeline_event_payload(std::string_view kind, std::string_view payload) {
    util::Json event = util::Json::object();
    event["kind"] = std::string(kind);
    event["payload"] = std::string(payload);
    return event;
}

util::Json audio_level_payload(float level) {
    if (!std::isfinite(level)) return nullptr;
    // fmt writes the shortest text that reads back as this float; the double nearest to that
    // text is written back in the same digits.
    return util::Json(std::stod(fmt::format("{}", level)));
}

}  // namespace corvane::events
