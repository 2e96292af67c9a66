#pragma once

#include <span>
#include <string>
#include <string_view>

#include "resample.h"
#include "util/result.h"

// The speech-engine interface: a loaded engine turns 16 kHz mono audio (resample::OUTPUT_RATE)
// into text.
namespace corvane::asr {

// The result of one transcription.
struct Transcript {
    std::string text;            // trimmed at both ends; may be empty
    std::string language;        // the language code of the text
    double duration_secs = 0.0;  // the audio given, in seconds (padding not counted)
};

// A loaded speech engine. Not safe for two transcriptions at once: its owner serialises calls.
class AsrEngine {
public:
    virtual ~AsrEngine() = default;

    // The engine's fixed name: "whisper" or "parakeet_en".
    virtual std::string_view id() const = 0;

    virtual util::Result<Transcript> transcribe(std::span<const float> samples, const std::string& language,
                                                const std::string& initial_prompt, bool translate) = 0;
};

// Seconds of audio in `sample_count` samples at 16 kHz.
double duration_secs(std::size_t sample_count);

// Text as an engine returned it: invalid UTF-8 replaced by U+FFFD, white space trimmed.
std::string clean_text(std::string_view raw);

}  // namespace corvane::asr
