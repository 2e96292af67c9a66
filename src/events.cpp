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

std::string_view kind_name(pipeline::Event::Kind kind) {
    using Kind = pipeline::Event::Kind;
    switch (kind) {
        case Kind::State:
            return "state";
        case Kind::Transcript:
            return "transcript";
        case Kind::Info:
            return "info";
        case Kind::Error:
            return "error";
    }
    return "state";
}

std::string page_payload(const pipeline::Event& event) {
    if (event.kind == pipeline::Event::Kind::State) {
        return util::to_compact(util::Json(std::string(pipeline::state_name(event.state))));
    }
    return event.text;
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
