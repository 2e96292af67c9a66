#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/audio_backend.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/result.h"

// The microphone. The thread "audio-capture" keeps an input stream open while dictation is
// armed, holds the last 0.8 s of audio as pre-roll, and records between a start and a stop.
// Everything else talks to it through a `Recorder`.
namespace corvane::audio {

// A finished recording: 16 kHz mono samples, the own name of the device that recorded it and
// how long the recording ran (from its start to its stop, whatever the device delivered). The
// first `preroll` samples are the pre-roll, heard before the recording started.
struct Capture {
    std::vector<float> samples;
    std::string device;
    std::chrono::nanoseconds recorded_for{0};
    std::size_t preroll = 0;
};

using CaptureReply = util::OneShotSender<util::Result<Capture>>;

// The control messages of the capture thread.
namespace ctl {
struct Arm {
    std::string device;  // "" = the system default
};
struct Start {
    std::string device;
};
struct Stop {
    CaptureReply reply;
};
struct Disarm {};
// Answered once every earlier message has been handled.
struct Sync {
    util::OneShotSender<bool> reply;
};
}  // namespace ctl
using Ctl = std::variant<ctl::Arm, ctl::Start, ctl::Stop, ctl::Disarm, ctl::Sync>;

// A bounded ring of samples: the newest `capacity` samples pushed are kept. Its memory is
// allocated once, at construction; `push` never allocates. Not thread-safe.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : buf_(capacity) {}
    void push(const float* data, std::size_t n);
    // The held samples, oldest first; the ring is left empty.
    std::vector<float> take();
    void clear() { head_ = size_ = 0; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return buf_.size(); }

private:
    std::vector<float> buf_;
    std::size_t head_ = 0;  // index of the oldest sample
    std::size_t size_ = 0;
};

// The recording at about 16 kHz for the end-of-speech watcher, which drains it every 100 ms.
// Nothing drains it during push-to-talk, so it keeps only the newest LIVE_FEED_CAPACITY samples.
inline constexpr std::size_t LIVE_FEED_CAPACITY = 16000 * 10;
using LiveFeed = util::Guarded<SampleRing>;
std::shared_ptr<LiveFeed> make_live_feed();

class Recorder {
public:
    struct Options {
        // How long `stop` waits for the capture thread's answer.
        std::chrono::milliseconds stop_timeout{std::chrono::seconds(10)};
        // Measures how long each recording runs; the system clock when none.
        std::shared_ptr<util::Clock> clock;
    };

    // Starts the thread "audio-capture" on `backend`. Fails when the OS cannot start a thread.
    static util::Result<Recorder> try_spawn(std::shared_ptr<platform::AudioBackend> backend, Options options);
    // `try_spawn` where failing to start the thread is a ProgrammingError (tests, benchmarks).
    static Recorder spawn(std::shared_ptr<platform::AudioBackend> backend, Options options);
    static Recorder spawn(std::shared_ptr<platform::AudioBackend> backend) {
        return spawn(std::move(backend), Options{});
    }

    // Open (or keep) the stream of `device` and fill the pre-roll. Never fails: a gone thread is ignored.
    void arm(const std::string& device) const;
    // Arm if needed, then record from the pre-roll on.
    void start(const std::string& device) const;
    // Close the stream and release the microphone.
    void disarm() const;
    // End the recording; the capture resampled to 16 kHz mono, or an error.
    util::Result<Capture> stop() const;
    // Waits (at most the stop timeout) until the capture thread has handled every message sent
    // before; false when it is gone or did not answer.
    bool sync() const;

    // Why the microphone could not be opened the last time it was armed, in words a person can
    // act on; empty while it is open, released (paused) or not yet asked for. Any thread.
    std::string microphone_problem() const;

    // The input level of the last buffer while recording, 0 otherwise.
    float level() const;
    // The recording so far at about 16 kHz (every n-th sample), appended while recording.
    const std::shared_ptr<LiveFeed>& live_feed() const { return live_feed_; }
    // Empties the live feed and returns what it held.
    std::vector<float> take_live_feed() const;

private:
    Recorder(util::Sender<Ctl> ctl, std::shared_ptr<LiveFeed> live_feed,
             std::shared_ptr<std::atomic<std::uint32_t>> level,
             std::shared_ptr<util::Guarded<std::optional<util::Error>>> problem, Options options)
        : ctl_(std::move(ctl)),
          live_feed_(std::move(live_feed)),
          level_(std::move(level)),
          problem_(std::move(problem)),
          options_(options) {}

    mutable util::Sender<Ctl> ctl_;  // sending does not change the handle
    std::shared_ptr<LiveFeed> live_feed_;
    std::shared_ptr<std::atomic<std::uint32_t>> level_;  // float bits
    std::shared_ptr<util::Guarded<std::optional<util::Error>>> problem_;
    Options options_;
};

// What arming found when no input device exists: on Linux, no sound server to ask.
inline constexpr std::string_view NO_MICROPHONE = "no microphone found — is the sound server running?";

// The names of the input devices, in enumeration order, adjacent duplicates removed; an
// enumeration failure gives an empty list.
std::vector<std::string> input_devices(platform::AudioBackend& backend);

// The process-wide recorder: created (with its thread) by the first call, on `backend`;
// later calls return the same handle and ignore their argument. Fails (and a later call tries
// again) when the capture thread cannot be started. Never null on success. Thread-safe.
util::Result<const Recorder*> init_recorder(std::shared_ptr<platform::AudioBackend> backend);
// The process-wide recorder, or nullptr before `init_recorder`.
const Recorder* recorder();
// `Recorder::microphone_problem` of the process-wide recorder; empty before there is one.
std::string microphone_problem();

// What the audio callback and the capture thread share for one open stream. Exposed for the
// callback's benchmark and tests; the capture thread owns it.
// The recording in fixed-size blocks, so the audio thread never copies what it already holds
// and never allocates: it fills spare blocks that the capture thread prepares ahead (`refill`).
// Only when the spares run out (the capture thread stalled) does `append` allocate a block
// itself, so no audio is lost. Not thread-safe.
class SampleBlocks {
public:
    static constexpr std::size_t kBlock = 1 << 16;
    static constexpr std::size_t kSpares = 4;  // 5.4 s of audio at 48 kHz

    SampleBlocks();
    void append(const float* data, std::size_t n);
    // Tops the spares up to kSpares from `fresh` (blocks allocated by the caller, outside any
    // lock); what is not needed stays in `fresh`. Never allocates but for the list of blocks
    // growing past its reserve (every 1024 blocks, about 23 minutes at 48 kHz).
    void refill(std::vector<std::vector<float>>& fresh);
    std::size_t spares_missing() const { return kSpares - spares_.size(); }
    // The recorded blocks, moved out (the spares stay); the recording is left empty.
    SampleBlocks take_blocks();
    // The samples of all blocks, in order, in one array.
    std::vector<float> join() const;
    std::size_t size() const { return size_; }

private:
    std::vector<std::vector<float>> blocks_;
    std::vector<std::vector<float>> spares_;
    std::size_t size_ = 0;
};

// Blocks of kBlock reserved floats, for `SampleBlocks::refill`; allocates, so never call it in the callback.
std::vector<std::vector<float>> fresh_blocks(std::size_t count);

// How the stream's deliveries keep pace with the clock. A stream hands over its audio some time
// after it was heard (a buffer is delivered when it is full), so at a stop the last words may not
// have arrived yet; this tells how many frames the stream will have delivered once it has caught
// up with a given moment, and how long it takes to do so. Fixed size; never allocates.
class DeliveryPace {
public:
    using Clock = std::chrono::steady_clock;
    explicit DeliveryPace(std::uint32_t sample_rate) : rate_(std::max<std::uint32_t>(sample_rate, 1)) {}

    // `frames` mono frames arrived at `at` (called by the audio callback).
    void delivered(std::size_t frames, Clock::time_point at);
    std::uint64_t frames() const { return frames_; }
    // The frames the stream will have delivered once everything heard up to `moment` has arrived:
    // the audio clock is set by the earliest arrival seen lately (a buffer that came as soon as it
    // was full), so late deliveries never push it forward.
    std::uint64_t frames_heard_by(Clock::time_point moment) const;
    // How long to wait, at most, for those frames: a few of the longest gaps between deliveries
    // seen lately, never more than kMaxWait; 0 before two deliveries have been seen.
    std::chrono::nanoseconds patience() const;

    static constexpr std::chrono::milliseconds kMaxWait{500};

private:
    static constexpr std::size_t kHistory = 64;
    std::uint32_t rate_;
    std::uint64_t frames_ = 0;
    std::size_t count_ = 0;  // deliveries seen
    Clock::time_point first_{};
    Clock::time_point last_{};
    std::array<double, kHistory> lag_{};  // s: arrival − audio time of its last frame, since `first_`
    std::array<double, kHistory> gap_{};  // s: time since the delivery before
};

struct Shared {
    SampleRing preroll;
    SampleBlocks samples;
    std::size_t preroll_max = 0;
    bool recording = false;
    DeliveryPace pace;

    Shared(std::size_t max, std::uint32_t sample_rate) : preroll(max), preroll_max(max), pace(sample_rate) {}
};

// The pre-roll length in samples for a device rate: rate × 0.8 in 32-bit floats, truncated.
std::size_t preroll_samples(std::uint32_t sample_rate);

// The data callback of one open stream (runs on the platform's audio thread).
class InputHandler {
public:
    InputHandler(std::shared_ptr<util::Guarded<Shared>> state, std::shared_ptr<LiveFeed> live_feed,
                 std::shared_ptr<std::atomic<std::uint32_t>> level, std::uint32_t sample_rate, std::uint16_t channels)
        : state_(std::move(state)),
          live_feed_(std::move(live_feed)),
          level_(std::move(level)),
          sample_rate_(sample_rate),
          channels_(channels),
          mono_(kScratchFrames),
          feed_(kScratchFrames * (16000 / std::max<std::uint32_t>(sample_rate, 1) + 2)) {}

    // Runs on the audio thread: no allocation, locks held only to append.
    void on_input_data(std::span<const float> interleaved);

private:
    static constexpr std::size_t kScratchFrames = 8192;  // larger buffers are taken in parts
    void handle_mono(std::span<const float> mono);

    std::shared_ptr<util::Guarded<Shared>> state_;
    std::shared_ptr<LiveFeed> live_feed_;
    std::shared_ptr<std::atomic<std::uint32_t>> level_;
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
    std::vector<float> mono_;  // the downmixed buffer, allocated once
    std::vector<float> feed_;  // its samples for the live feed, allocated once
};

}  // namespace corvane::audio
