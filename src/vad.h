#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "resample.h"
#include "util/guarded.h"
#include "util/result.h"

// Voice-activity detection with the built-in Silero model (version 5) on onnxruntime: how
// likely each 32 ms chunk of 16 kHz mono audio holds speech, silence trimming around the speech
// of a recording, and the end of speech in a live stream.
namespace corvane::vad {

inline constexpr std::size_t kChunkSize = 512;           // samples per chunk, 32 ms at 16 kHz
inline constexpr float kSpeechThreshold = 0.5f;          // a chunk is speech above this, strictly
inline constexpr std::size_t kTrimMarginChunks = 3;      // kept before and after the speech
inline constexpr std::uint32_t kEndOfSpeechChunks = 22;  // 704 ms of silence after speech

inline constexpr std::size_t kChunkSize8k = 256;  // Silero's chunk at 8 kHz, also 32 ms

struct VadConfig {
    std::uint32_t sample_rate = resample::OUTPUT_RATE;  // 8000 or 16000
};

// The chunk Silero reads at `sample_rate`: 512 samples at 16 kHz, 256 at 8 kHz.
constexpr std::size_t chunk_size_for(std::uint32_t sample_rate) {
    return sample_rate == 8000 ? kChunkSize8k : kChunkSize;
}

// An onnxruntime session of a model with Silero's inputs and outputs. Runs on it are serialised.
class ModelSession;

// One detector: a model session plus a recurrent state of its own, carried from chunk to chunk.
class Vad {
public:
    // A detector on the process-wide session of the built-in Silero model, created on first use.
    static util::Result<Vad> create(VadConfig config = {});
    // A detector on a new session built from other model bytes with the same graph interface.
    static util::Result<Vad> from_model(std::span<const unsigned char> model, VadConfig config = {});

    Vad(Vad&&) noexcept;
    Vad& operator=(Vad&&) noexcept;
    ~Vad();

    // One speech probability per chunk, ⌈n / chunk⌉ values; the last chunk is zero-padded.
    util::Result<std::vector<float>> probabilities(std::span<const float> samples);

    // A copy of the audio from three chunks before the first speech chunk to three chunks after
    // the last one, clamped to the audio; nothing when no chunk is speech.
    util::Result<std::optional<std::vector<float>>> trim(std::span<const float> samples);

    // The speech probability of one chunk of at most `chunk_size` samples (zero-padded).
    util::Result<float> judge(std::span<const float> chunk);

    std::size_t chunk_size() const { return chunk_size_for(config_.sample_rate); }

private:
    struct Scratch;

    Vad(std::shared_ptr<ModelSession> session, VadConfig config, std::unique_ptr<Scratch> scratch);
    static util::Result<Vad> on_session(std::shared_ptr<ModelSession> session, VadConfig config);

    std::shared_ptr<ModelSession> session_;
    VadConfig config_;
    std::unique_ptr<Scratch> scratch_;
};

// Where the speech of a recording of `sample_count` samples lies, by its chunk probabilities:
// the half-open sample range [start, end) that `Vad::trim` keeps, or nothing without speech.
struct SampleRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const SampleRange&) const = default;
};
std::optional<SampleRange> speech_range(std::span<const float> probabilities, std::size_t sample_count,
                                        std::size_t chunk_size = kChunkSize);

// The process-wide detector used to trim recordings, created on first use and never reset: its
// state runs on from one recording into the next. Fails only when the built-in model cannot be
// loaded ("Silero VAD init").
util::Result<util::Guarded<Vad>*> shared();

// The end-of-speech detector of one live recording.
class EndOfSpeech {
public:
    explicit EndOfSpeech(Vad vad);

    // Appends audio and judges every complete chunk; true once 22 chunks in a row were not
    // speech after at least one speech chunk (samples not yet judged stay buffered).
    util::Result<bool> push(std::span<const float> samples);

    bool heard() const { return heard_; }
    std::uint32_t silent() const { return silent_; }
    std::size_t buffered() const { return buf_.size(); }

private:
    std::vector<float> buf_;
    Vad vad_;
    bool heard_ = false;
    std::uint32_t silent_ = 0;
};

}  // namespace corvane::vad
