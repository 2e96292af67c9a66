/*
 * Helpers shared by the engines: audio length from a 16 kHz sample count (32000 samples give 2.0
 * s), and cleanup of returned text.
 */
#include "asr/asr.h"

#include "util/text.h"

namespace corvane::asr {

double duration_secs(std::size_t sample_count) {
    return static_cast<double>(sample_count) / static_cast<double>(resample::OUTPUT_RATE);
}

std::string clean_text(std::string_view raw) {
    const std::string text = util::lossy_utf8(raw);
    return std::string(util::trim(text));
}

}  // namespace corvane::asr
