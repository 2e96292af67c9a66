#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"

// The choice of the Whisper model when translate mode is on.
namespace corvane::translate {

// The models tried, in this priority, when translation needs a model other than "large-v3-turbo".
inline constexpr std::array<std::string_view, 4> TRANSLATE_FALLBACK_MODELS{"medium", "small", "base", "tiny"};

inline constexpr std::string_view TRANSLATE_MODEL_WARNING =
    "Translation needs Whisper small or medium — download one in Settings → Engines & Models";

struct EffectiveModel {
    std::string model;
    std::optional<std::string> warning;
};

// The Whisper model to load: the settings' effective model, except that translation replaces
// "large-v3-turbo" by the first downloaded fallback (with a warning when none is downloaded).
EffectiveModel effective_model(const config::Settings& settings, bool translate_on,
                               const std::vector<std::string>& downloaded_whisper_ids);

}  // namespace corvane::translate
