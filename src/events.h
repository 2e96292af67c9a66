#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pipeline_event.h"

// The events the application sends to its web pages, and the one emitter type through which the
// pipeline's sink, the engine loaders, the commands and the tray send them.
namespace corvane::events {

// A dictation's progress: {"kind", "payload"} as the pipeline reported it.
inline constexpr std::string_view PIPELINE_EVENT = "pipeline-event";
// The microphone level while recording: a number, or null.
inline constexpr std::string_view AUDIO_LEVEL = "audio-level";
inline constexpr std::string_view SETTINGS_CHANGED = "settings-changed";
inline constexpr std::string_view TRANSLATE_MODE = "translate-mode";
inline constexpr std::string_view MODELS_CHANGED = "models-changed";
inline constexpr std::string_view MODEL_DOWNLOAD_PROGRESS = "model-download-progress";
// The engine loaders' outcomes; each payload is one JSON string.
inline constexpr std::string_view ASR_READY = "asr-ready";
inline constexpr std::string_view ASR_ERROR = "asr-error";
inline constexpr std::string_view LLM_READY = "llm-ready";
inline constexpr std::string_view LLM_ERROR = "llm-error";

inline constexpr std::array<std::string_view, 10> ALL_EVENTS{
    PIPELINE_EVENT,          AUDIO_LEVEL, SETTINGS_CHANGED, TRANSLATE_MODE, MODELS_CHANGED,
    MODEL_DOWNLOAD_PROGRESS, ASR_READY,   ASR_ERROR,        LLM_READY,      LLM_ERROR};

// Sends named events with a JSON payload to every window and to the application's own
// listeners. Implementations are thread-safe (any thread may emit) and ignore a failed send.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// `emitter.emit(event, payload)`, with anything it throws swallowed: a failed emission never
// changes the outcome of the operation that reports it. Thread-safe as the emitter is.
void emit_quietly(Emitter& emitter, std::string_view event, const nlohmann::ordered_json& payload) noexcept;

// The pipeline's report as the pages name its kind: "state", "transcript", "info", "error".
std::string_view kind_name(pipeline::Event::Kind kind);
// The payload text the pages receive for the pipeline's report: a state's name as a JSON string
// ("\"recording\""), any other kind's text as it is.
std::string page_payload(const pipeline::Event& event);

// The payload of "pipeline-event": {"kind": kind, "payload": payload}, both strings unchanged
// (invalid UTF-8 is replaced when written). Pure.
nlohmann::ordered_json pipeline_event_payload(std::string_view kind, std::string_view payload);

// The payload of "audio-level": the level as the shortest decimal that reads back as the same
// 32-bit float, or null when it is not finite. Pure.
nlohmann::ordered_json audio_level_payload(float level);

}  // namespace corvane::events
