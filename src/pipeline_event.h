#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// What the pipeline reports: its states and the typed events its sink receives. Apart from the
// pipeline itself, so that `events` can write them for the pages without knowing the pipeline.
namespace corvane::pipeline {

enum class PipelineState : std::uint8_t { Idle = 0, Recording = 1, RecordingCommand = 2, Processing = 3 };

inline constexpr std::array<std::string_view, 4> PIPELINE_STATE_NAMES{"idle", "recording", "recording_command",
                                                                      "processing"};

inline std::string_view state_name(PipelineState state) {
    return PIPELINE_STATE_NAMES[static_cast<std::size_t>(state)];
}

// One report of the pipeline, typed until it reaches the pages: a new state, the delivered text,
// a note ("No speech detected.") or an error's text.
struct Event {
    enum class Kind : std::uint8_t { State, Transcript, Info, Error };
    Kind kind = Kind::State;
    PipelineState state = PipelineState::Idle;  // State only
    std::string text;                           // every other kind

    static Event state_changed(PipelineState state) { return {Kind::State, state, {}}; }
    static Event transcript(std::string text) { return {Kind::Transcript, PipelineState::Idle, std::move(text)}; }
    static Event info(std::string text) { return {Kind::Info, PipelineState::Idle, std::move(text)}; }
    static Event error(std::string text) { return {Kind::Error, PipelineState::Idle, std::move(text)}; }
    bool operator==(const Event&) const = default;
};

}  // namespace corvane::pipeline
