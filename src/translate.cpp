/*
 * Picks the Whisper model to load, swapping "large-v3-turbo" for a downloaded fallback when
 * translating.
 */
#include "translate.h"

#include <algorithm>

namespace corvane::translate {

EffectiveModel effective_model(const config::Settings& settings, bool translate_on,
                               const std::vector<std::string>& downloaded_whisper_ids) {
    const std::string& model = settings.effective_whisper_model();
    // Only translation with "large-v3-turbo" changes anything; for example, with "small" and
    // "tiny" downloaded the loop returns "small", which comes first in TRANSLATE_FALLBACK_MODELS.
    if (!translate_on || model != "large-v3-turbo") return {model, std::nullopt};
    for (std::string_view fallback : TRANSLATE_FALLBACK_MODELS) {
        if (std::find(downloaded_whisper_ids.begin(), downloaded_whisper_ids.end(), fallback) !=
            downloaded_whisper_ids.end()) {
            return {std::string(fallback), std::nullopt};
        }
    }
    return {"large-v3-turbo", std::string(TRANSLATE_MODEL_WARNING)};
}

}  // namespace corvane::translate
