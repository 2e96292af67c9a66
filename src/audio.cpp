/*
 * Runs the microphone: `Recorder` handles send Arm, Start, Stop, Disarm and Sync messages over a
 * channel to one `CaptureThread`, which alone opens and closes streams through `open_stream` and
 * owns the resulting `Armed`. Each stream's `InputHandler` runs on the platform's audio thread. It
 * downmixes every buffer and feeds the pre-roll ring while idle. While recording it appends to
 * `SampleBlocks`, publishes a level, and writes decimated samples to the live feed. The capture
 * thread refills spare blocks so the callback need not allocate. At a stop it waits on
 * `DeliveryPace` for late buffers, joins and resamples the audio, and replies with a `Capture`.
 * The process-wide recorder sits in a leaked `OnceCell` guarded by a leaked mutex.
 */
#include "audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "resample.h"
#include "util/format.h"
#include "util/log.h"
#include "util/once_cell.h"
#include "util/thread.h"

namespace corvane::audio {

namespace {

constexpr const char* kTarget = "corvane_lib::audio";
// While a recording runs, `run` wakes at least this often to top up the callback's spare blocks
// even when no message arrives.
constexpr std::chrono::milliseconds kRefillPeriod{250};
// How often `await_audio_heard_by` re-checks the delivered frame count while waiting for late
// buffers.
constexpr std::chrono::milliseconds kDeliveryPoll{2};

using util::lock_or_die;

// An open stream and what belongs to it.
struct Armed {
    std::string name;       // the device's own name, or "default"
    std::string requested;  // the name that was asked for ("" = the system default)
    // Shared with the stream's `InputHandler`, which holds its own copy of this pointer.
    std::shared_ptr<util::Guarded<Shared>> state;
    // Read by `ensure_armed` (a failed stream is reopened at the next Arm or Start) and by the
    // stop wait, which gives up at once.
    std::shared_ptr<std::atomic<bool>> failed;  // set by the error callback: the stream is dead
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::unique_ptr<platform::InputStream> stream;  // last: destroyed first
};

// Picks the input device whose name equals `requested`, falling back to the system default when
// the name is empty or not found. It fails with NO_MICROPHONE when there is no device at all, or
// when the default config reports a zero rate or channel count. On success it builds a fresh
// `Shared` with a pre-roll sized for the device rate and opens an F32 stream at that rate and
// channel count.
util::Result<Armed> open_stream(platform::AudioBackend& backend, const std::string& requested,
                                const std::shared_ptr<LiveFeed>& live_feed,
                                const std::shared_ptr<std::atomic<std::uint32_t>>& level) {
    std::optional<platform::Device> device;
    if (!requested.empty()) {
        // A failed enumeration is not an error here: it simply finds no device, and the warning
        // below reports the fallback.
        if (auto devices = backend.devices(); devices) {
            for (auto& candidate : *devices) {
                if (candidate.has_input && candidate.name && *candidate.name == requested) {
                    device = std::move(candidate);
                    break;
                }
            }
        }
        if (!device) {
            log::warn(kTarget, "preferred input device {} not found; using system default",
                      util::debug_quoted(requested));
        }
    }
    if (!device) device = backend.default_input_device();
    if (!device) return util::Error(std::string(NO_MICROPHONE));

    // The name reported in `Capture::device`; a device without a name is reported as "default".
    const std::string name = device->name.value_or("default");
    auto config = backend.default_input_config(device->id);
    if (!config) return config.error();
    // Refused before any state is built: a zero rate would leave the handler's decimation step at
    // 0 and size the pre-roll to nothing.
    if (config->sample_rate == 0 || config->channels == 0) {
        return util::Error(fmt::format("input device {} reports {} Hz and {} channels; it cannot record",
                                       util::debug_quoted(name), config->sample_rate, config->channels));
    }
    log::info(kTarget, "mic armed: {} ({} Hz, {} ch, {})", util::debug_quoted(name), config->sample_rate,
              config->channels, platform::sample_format_name(config->format));

    Armed armed;
    armed.name = name;
    armed.requested = requested;
    armed.state =
        std::make_shared<util::Guarded<Shared>>(Shared(preroll_samples(config->sample_rate), config->sample_rate));
    armed.failed = std::make_shared<std::atomic<bool>>(false);
    armed.sample_rate = config->sample_rate;
    armed.channels = config->channels;

    InputHandler handler(armed.state, live_feed, level, config->sample_rate, config->channels);
    // `mutable` because `on_input_data` writes into the handler's own scratch buffers, which this
    // lambda's copy owns.
    auto on_data = [handler](std::span<const float> interleaved) mutable { handler.on_input_data(interleaved); };
    // The error callback only raises the flag and logs; reopening is left to the capture thread.
    auto on_error = [failed = armed.failed](const std::string& message) {
        failed->store(true, std::memory_order_release);
        log::error(kTarget, "audio stream error: {}", message);
    };
    // Samples are always requested as 32-bit floats, whatever native format was logged above.
    platform::InputConfig stream_config{config->sample_rate, config->channels, platform::SampleFormat::F32};
    auto stream = backend.open_input_stream(device->id, stream_config, std::move(on_data), std::move(on_error));
    if (!stream) {
        return util::Error(
            fmt::format("the microphone {} cannot be opened — is the sound server running?", util::debug_quoted(name)),
            stream.error());
    }
    armed.stream = std::move(stream).value();
    return armed;
}

// Runs entirely on the "audio-capture" thread, so its members need no locking; only `Shared`, the
// live feed, the level and `problem_` are touched by other threads.
class CaptureThread {
public:
    CaptureThread(std::shared_ptr<platform::AudioBackend> backend, std::shared_ptr<LiveFeed> live_feed,
                  std::shared_ptr<std::atomic<std::uint32_t>> level, std::shared_ptr<util::Clock> clock,
                  std::shared_ptr<util::Guarded<std::optional<util::Error>>> problem)
        : backend_(std::move(backend)),
          live_feed_(std::move(live_feed)),
          level_(std::move(level)),
          clock_(std::move(clock)),
          problem_(std::move(problem)) {}

    // Blocks without limit while idle, and with a 250 ms limit while recording. Spares are
    // refilled after every wake-up, including right after a Start. When every sender is gone, the
    // loop ends and the stream is released.
    void run(util::Receiver<Ctl>& rx) {
        for (;;) {
            Ctl message;
            // While recording, wake up now and then to give the callback fresh blocks.
            const util::RecvStatus status =
                recording_ ? rx.recv_until(std::chrono::steady_clock::now() + kRefillPeriod, message)
                           : rx.recv_until(std::chrono::steady_clock::time_point::max(), message);
            if (status == util::RecvStatus::Disconnected) break;
            if (status == util::RecvStatus::Value) std::visit([this](auto& m) { handle(m); }, message);
            refill_spares();
        }
        armed_.reset();
    }

private:
    // Arm only opens or keeps the stream; it starts no recording.
    void handle(ctl::Arm& m) { ensure_armed(m.device); }

    void handle(ctl::Start& m) {
        ensure_armed(m.device);
        // Opening failed: nothing is recorded, and the following Stop reports the reason kept in
        // `problem_`.
        if (!armed_) return;
        // Clears the watcher's feed so it sees only this recording; this lock is released before
        // the state lock is taken.
        lock_or_die(*live_feed_, "live feed")->clear();
        SampleBlocks previous;
        {
            auto state = lock_or_die(*armed_->state, "audio");
            // Any unfinished earlier recording is discarded here.
            previous = state->samples.take_blocks();  // freed below, outside the lock
            std::vector<float> preroll = state->preroll.take();
            state->samples.append(preroll.data(), preroll.size());
            // Set under the same lock as the pre-roll is taken, so the callback's next buffer
            // lands in `samples`: no audio is lost or counted twice.
            state->recording = true;
            preroll_frames_ = preroll.size();
        }
        recording_ = true;
        started_at_ = clock_->now();
    }

    // Gives the callback's recording its spare blocks, allocated here and not on the audio thread.
    void refill_spares() {
        if (!armed_ || !recording_) return;
        // The count is read and the refill applied under two separate locks, so blocks are
        // allocated with no lock held. `refill` keeps only what is still missing, and any surplus
        // fresh blocks are freed when `fresh` goes out of scope.
        std::size_t missing = lock_or_die(*armed_->state, "audio")->samples.spares_missing();
        if (missing == 0) return;
        std::vector<std::vector<float>> fresh = fresh_blocks(missing);
        lock_or_die(*armed_->state, "audio")->samples.refill(fresh);
    }

    void handle(ctl::Stop& m) {
        if (!armed_) {
            // Armed but not open means the opening failed; otherwise dictation was paused.
            std::optional<util::Error> failure = *lock_or_die(*problem_, "microphone problem");
            // Reports why the last opening failed; a cleared problem means Disarm released the
            // microphone on purpose.
            m.reply.send(failure ? *failure : util::Error("the microphone is closed while dictation is paused"));
            return;
        }
        SampleBlocks blocks;
        // Done before `recording` is cleared, so buffers that arrive during the wait still land in
        // `samples`.
        await_audio_heard_by(std::chrono::steady_clock::now());
        {
            auto state = lock_or_die(*armed_->state, "audio");
            if (!state->recording) {
                // A Stop without a running recording, such as a second Stop, is an error.
                m.reply.send(util::Error("no active recording"));
                return;
            }
            state->recording = false;
            blocks = state->samples.take_blocks();  // joined below, outside the lock the callback needs
        }
        recording_ = false;
        const auto recorded_for = clock_->now() - started_at_;
        // So the displayed level drops to 0 when recording ends.
        level_->store(0, std::memory_order_relaxed);
        std::vector<float> samples = blocks.join();
        // Frees the blocks before resampling allocates its output.
        blocks = SampleBlocks();
        auto resampled = resample::to_16k_mono(samples, armed_->sample_rate);
        if (!resampled) {
            m.reply.send(resampled.error());
            return;
        }
        // The pre-roll's share of the samples, in the same proportion after resampling.
        const std::size_t preroll =
            samples.empty() ? 0 : std::min(resampled->size(), preroll_frames_ * resampled->size() / samples.size());
        m.reply.send(Capture{std::move(resampled).value(), armed_->name,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(recorded_for), preroll});
    }

    // The stream delivers its audio a buffer at a time, after it was heard: wait (briefly) until
    // what was heard up to `moment` has arrived, so the end of a recording is never cut off.
    void await_audio_heard_by(std::chrono::steady_clock::time_point moment) {
        // Returns at once if nothing is recording. The deadline is `moment` plus the stream's
        // patience, which is 0 before two deliveries, so there is no wait then. Each poll briefly
        // takes the lock the callback needs.
        std::uint64_t target = 0;
        std::chrono::steady_clock::time_point deadline;
        {
            auto state = lock_or_die(*armed_->state, "audio");
            if (!state->recording) return;
            target = state->pace.frames_heard_by(moment);
            deadline = moment + state->pace.patience();
        }
        while (!armed_->failed->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
            if (lock_or_die(*armed_->state, "audio")->pace.frames() >= target) return;
            std::this_thread::sleep_for(kDeliveryPoll);
        }
    }

    void handle(ctl::Disarm&) {
        // Cleared even when nothing is open, so `microphone_problem` is empty while dictation is
        // paused.
        lock_or_die(*problem_, "microphone problem")->reset();  // released on purpose
        if (!armed_) return;
        armed_.reset();
        recording_ = false;
        level_->store(0, std::memory_order_relaxed);
        log::info(kTarget, "mic disarmed (released)");
    }

    // The channel is handled in order, so this reply means every earlier message has been handled.
    void handle(ctl::Sync& m) { m.reply.send(true); }

    // Keeps the open stream only when it was opened for the same requested name and has not
    // failed. Otherwise the old stream is closed before the new one opens, and any running
    // recording is dropped. The outcome is recorded in `problem_`: the error on failure, cleared
    // on success.
    void ensure_armed(const std::string& requested) {
        if (armed_ && armed_->requested == requested && !armed_->failed->load(std::memory_order_acquire)) return;
        armed_.reset();
        recording_ = false;
        level_->store(0, std::memory_order_relaxed);
        auto opened = open_stream(*backend_, requested, live_feed_, level_);
        if (!opened) {
            log::error(kTarget, "cannot open microphone: {}", opened.error().chain());
            *lock_or_die(*problem_, "microphone problem") = opened.error();
            return;
        }
        lock_or_die(*problem_, "microphone problem")->reset();
        armed_ = std::move(opened).value();
    }

    std::shared_ptr<platform::AudioBackend> backend_;
    std::shared_ptr<LiveFeed> live_feed_;
    std::shared_ptr<std::atomic<std::uint32_t>> level_;
    std::shared_ptr<util::Clock> clock_;
    std::shared_ptr<util::Guarded<std::optional<util::Error>>> problem_;  // why the last opening failed
    std::optional<Armed> armed_;
    bool recording_ = false;  // a recording runs on `armed_`
    std::chrono::steady_clock::time_point started_at_;
    std::size_t preroll_frames_ = 0;  // how much of the running recording the pre-roll gave
};

// Process-wide and never destroyed: the capture thread may outlive static destruction.
std::mutex& recorder_init_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

util::OnceCell<Recorder>& recorder_cell() {
    static auto* cell = new util::OnceCell<Recorder>();
    return *cell;
}

}  // namespace

std::size_t preroll_samples(std::uint32_t sample_rate) {
    // For example, 48000 Hz gives 38400 samples.
    return static_cast<std::size_t>(static_cast<float>(sample_rate) * 0.8f);
}

// Appends at the tail and wraps around the buffer. When the ring overflows, the head advances past
// the overwritten samples. Example: cap 8, head 2, size 4, n 5 gives tail 6; two samples go to
// 6..7 and three to 0..2. The total is 9 > 8, so head becomes 3 and size 8.
void SampleRing::push(const float* data, std::size_t n) {
    const std::size_t cap = buf_.size();
    if (cap == 0) return;
    if (n >= cap) {  // only the newest `cap` samples survive
        std::memcpy(buf_.data(), data + (n - cap), cap * sizeof(float));
        head_ = 0;
        size_ = cap;
        return;
    }
    std::size_t tail = (head_ + size_) % cap;
    const std::size_t first = std::min(n, cap - tail);
    std::memcpy(buf_.data() + tail, data, first * sizeof(float));
    // Copies nothing when the new samples did not wrap.
    std::memcpy(buf_.data(), data + first, (n - first) * sizeof(float));
    const std::size_t total = size_ + n;
    if (total > cap) {
        head_ = (head_ + (total - cap)) % cap;
        size_ = cap;
    } else {
        size_ = total;
    }
}

std::vector<float> SampleRing::take() {
    std::vector<float> out(size_);
    const std::size_t cap = buf_.size();
    // Reads from `head_` to the end and then wraps to the front; an empty ring skips both copies.
    const std::size_t first = std::min(size_, cap - head_);
    if (size_ > 0) {
        std::memcpy(out.data(), buf_.data() + head_, first * sizeof(float));
        std::memcpy(out.data() + first, buf_.data(), (size_ - first) * sizeof(float));
    }
    head_ = 0;
    size_ = 0;
    return out;
}

// Ten seconds at 16 kHz.
std::shared_ptr<LiveFeed> make_live_feed() { return std::make_shared<LiveFeed>(SampleRing(LIVE_FEED_CAPACITY)); }

namespace {
// Room for 1024 blocks in the block list, so moving blocks in allocates nothing until the list
// grows past that.
constexpr std::size_t kBlockListReserve = 1024;
}  // namespace

std::vector<std::vector<float>> fresh_blocks(std::size_t count) {
    std::vector<std::vector<float>> blocks(count);
    // Empty but with room for a full block, so the callback's inserts into them never reallocate.
    for (auto& block : blocks) block.reserve(SampleBlocks::kBlock);
    return blocks;
}

SampleBlocks::SampleBlocks() {
    blocks_.reserve(kBlockListReserve);
    spares_.reserve(kSpares);
}

// Fills the last block up to kBlock, then starts another from a spare. Example: a block holding
// 65000 of 65536 and n = 1000 puts 536 there and 464 into a spare.
void SampleBlocks::append(const float* data, std::size_t n) {
    while (n > 0) {
        if (blocks_.empty() || blocks_.back().size() == kBlock) {
            if (!spares_.empty()) {
                blocks_.push_back(std::move(spares_.back()));
                spares_.pop_back();
            } else {  // the capture thread fell behind: allocating beats losing audio
                blocks_.emplace_back().reserve(kBlock);
            }
        }
        auto& block = blocks_.back();
        const std::size_t take = std::min(n, kBlock - block.size());
        block.insert(block.end(), data, data + take);
        data += take;
        n -= take;
        size_ += take;
    }
}

void SampleBlocks::refill(std::vector<std::vector<float>>& fresh) {
    while (spares_.size() < kSpares && !fresh.empty()) {
        spares_.push_back(std::move(fresh.back()));
        fresh.pop_back();
    }
    // Doubles the list's capacity whenever fewer than kSpares slots remain, so the callback's next
    // kSpares block pushes fit without reallocating.
    if (blocks_.capacity() - blocks_.size() < kSpares) blocks_.reserve(blocks_.capacity() * 2);
}

SampleBlocks SampleBlocks::take_blocks() {
    // The returned object takes the recorded list; this object keeps its spares and gets an empty
    // list with reserved capacity, for the callback's next appends.
    SampleBlocks taken;
    std::swap(taken.blocks_, blocks_);
    taken.size_ = std::exchange(size_, 0);
    blocks_.reserve(kBlockListReserve);
    return taken;
}

std::vector<float> SampleBlocks::join() const {
    std::vector<float> out;
    // One allocation of exactly the recorded size.
    out.reserve(size_);
    for (const auto& block : blocks_) out.insert(out.end(), block.begin(), block.end());
    return out;
}

// Each delivery's lag is its arrival time since the first delivery, minus the audio duration
// delivered so far. Lags and gaps go into 64-slot rings indexed by the count. Example at 48 kHz:
// 480 frames at t0 gives lag −0.01 s; 480 more at t0 + 12 ms gives 0.012 − 0.02 = −0.008 s. Empty
// deliveries are ignored.
void DeliveryPace::delivered(std::size_t frames, Clock::time_point at) {
    if (frames == 0) return;
    if (count_ == 0) first_ = last_ = at;
    frames_ += frames;
    const std::size_t slot = count_ % kHistory;
    const double since_first = std::chrono::duration<double>(at - first_).count();
    lag_[slot] = since_first - static_cast<double>(frames_) / rate_;
    gap_[slot] = count_ == 0 ? 0.0 : std::chrono::duration<double>(at - last_).count();
    last_ = at;
    ++count_;
}

// Uses the smallest recent lag (the earliest arrival) as the audio clock. The audio heard by
// `moment` is its time since the first delivery minus that lag. With the lags above and `moment`
// 0.1 s after the first delivery, that is 0.11 s, or 5280 frames at 48 kHz.
std::uint64_t DeliveryPace::frames_heard_by(Clock::time_point moment) const {
    if (count_ == 0) return 0;
    const std::size_t n = std::min(count_, kHistory);
    const double lag = *std::min_element(lag_.begin(), lag_.begin() + static_cast<std::ptrdiff_t>(n));
    const double audio_seconds = std::chrono::duration<double>(moment - first_).count() - lag;
    return audio_seconds <= 0 ? 0 : static_cast<std::uint64_t>(audio_seconds * rate_);
}

std::chrono::nanoseconds DeliveryPace::patience() const {
    if (count_ < 2) return std::chrono::nanoseconds(0);
    const std::size_t n = std::min(count_, kHistory);
    const double longest = *std::max_element(gap_.begin(), gap_.begin() + static_cast<std::ptrdiff_t>(n));
    // Three times the longest recent gap, so gaps of up to 20 ms give 60 ms, capped at kMaxWait.
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(3 * longest));
    return std::min<std::chrono::nanoseconds>(wait, kMaxWait);
}

void InputHandler::on_input_data(std::span<const float> interleaved) {
    // A stream reporting 0 channels is treated as mono so the loop still advances.
    const std::size_t frame = channels_ < 2 ? 1 : channels_;
    const std::size_t part = kScratchFrames * frame;
    bool handled = false;
    while (interleaved.size() >= frame) {
        // Whole frames only, at most kScratchFrames, so the downmix fits `mono_`. A trailing
        // partial frame is dropped. Stereo with 20000 floats goes as 16384 floats, then 3616.
        const std::span<const float> piece = interleaved.first(std::min(part, interleaved.size() / frame * frame));
        const std::size_t n = resample::downmix_into(piece, channels_, mono_);
        handle_mono(std::span<const float>(mono_.data(), n));
        interleaved = interleaved.subspan(piece.size());
        handled = true;
    }
    if (!handled) handle_mono({});  // a buffer without a complete frame still counts (level 0)
}

void InputHandler::handle_mono(std::span<const float> mono) {
    // Timestamped before taking the lock, so waiting on the lock does not delay the recorded
    // arrival.
    const auto arrived = DeliveryPace::Clock::now();
    auto state = lock_or_die(*state_, "audio");
    // Pace is tracked while idle too, so a stop right after a start already has delivery history.
    state->pace.delivered(mono.size(), arrived);
    if (!state->recording) {
        level_->store(0, std::memory_order_relaxed);
        state->preroll.push(mono.data(), mono.size());
        return;
    }
    float level = 0.0f;
    if (!mono.empty()) {
        float sum = 0.0f;
        for (float s : mono) sum += s * s;
        // RMS times 4, clamped to 1: an RMS of 0.1 gives 0.4, and anything from 0.25 up gives 1.
        level = std::min(1.0f, std::sqrt(sum / static_cast<float>(mono.size())) * 4.0f);
    }
    level_->store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed);
    state->samples.append(mono.data(), mono.size());

    // Every n-th sample (n = rate / 16000 in 32-bit floats), counted from each buffer's start.
    const float step = static_cast<float>(sample_rate_) / static_cast<float>(resample::OUTPUT_RATE);
    float position = 0.0f;
    std::size_t index = 0;
    std::size_t kept = 0;
    while (index < mono.size() && kept < feed_.size()) {
        feed_[kept++] = mono[index];
        position += step;
        index = static_cast<std::size_t>(position);
    }
    // Here the live feed lock nests inside the still-held state lock.
    lock_or_die(*live_feed_, "live feed")->push(feed_.data(), kept);
}

util::Result<Recorder> Recorder::try_spawn(std::shared_ptr<platform::AudioBackend> backend, Options options) {
    auto [tx, rx] = util::channel<Ctl>();
    auto live_feed = make_live_feed();
    auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
    // The system clock is wrapped with a no-op deleter, since that clock is not owned.
    std::shared_ptr<util::Clock> clock =
        options.clock ? options.clock : std::shared_ptr<util::Clock>(&util::system_clock(), [](util::Clock*) {});
    auto problem = std::make_shared<util::Guarded<std::optional<util::Error>>>();
    auto thread = std::make_shared<CaptureThread>(std::move(backend), live_feed, level, std::move(clock), problem);
    auto receiver = std::make_shared<util::Receiver<Ctl>>(std::move(rx));
    // The thread's lambda holds shared pointers to the `CaptureThread` and the receiver, so both
    // live as long as the thread. The thread ends when the returned Recorder's sender, and every
    // copy of it, is gone.
    auto started = util::spawn(
        "audio-capture", [thread, receiver] { thread->run(*receiver); }, util::ThreadKind::Service);
    if (!started) return started.error().context("spawn audio thread");
    return Recorder(std::move(tx), std::move(live_feed), std::move(level), std::move(problem), options);
}

Recorder Recorder::spawn(std::shared_ptr<platform::AudioBackend> backend, Options options) {
    auto recorder = try_spawn(std::move(backend), options);
    if (!recorder) throw util::ProgrammingError(recorder.error().chain());
    return std::move(recorder).value();
}

void Recorder::arm(const std::string& device) const {
    // Fire-and-forget: a gone thread makes the send fail, which is ignored.
    util::ignore(ctl_.send(ctl::Arm{device}), "a gone capture thread has no microphone to open");
}

void Recorder::start(const std::string& device) const {
    util::ignore(ctl_.send(ctl::Start{device}), "the stop that follows reports a gone capture thread");
}

void Recorder::disarm() const { util::ignore(ctl_.send(ctl::Disarm{}), "a gone capture thread holds no microphone"); }

util::Result<Capture> Recorder::stop() const {
    auto [reply_tx, reply_rx] = util::oneshot<util::Result<Capture>>();
    if (!ctl_.send(ctl::Stop{std::move(reply_tx)})) return util::Error("audio thread gone");
    // The reply covers the wait for late buffers (at most 500 ms) and the resampling, all within
    // `stop_timeout`.
    auto reply = reply_rx.recv_until(std::chrono::steady_clock::now() + options_.stop_timeout);
    if (!reply) return util::Error("audio thread did not answer");
    return std::move(*reply);
}

bool Recorder::sync() const {
    auto [reply_tx, reply_rx] = util::oneshot<bool>();
    if (!ctl_.send(ctl::Sync{std::move(reply_tx)})) return false;
    return reply_rx.recv_until(std::chrono::steady_clock::now() + options_.stop_timeout).has_value();
}

std::string Recorder::microphone_problem() const {
    // Copied under the lock, so the chain is formatted after the lock is released.
    const std::optional<util::Error> problem = *lock_or_die(*problem_, "microphone problem");
    return problem ? problem->chain() : std::string();
}

std::string microphone_problem() {
    const Recorder* process_recorder = recorder();
    return process_recorder != nullptr ? process_recorder->microphone_problem() : std::string();
}

// The atomic holds the float's bits; `bit_cast` recovers the value set by the callback.
float Recorder::level() const { return std::bit_cast<float>(level_->load(std::memory_order_relaxed)); }

std::vector<float> Recorder::take_live_feed() const { return lock_or_die(*live_feed_, "live feed")->take(); }

std::vector<std::string> input_devices(platform::AudioBackend& backend) {
    std::vector<std::string> names;
    auto devices = backend.devices();
    if (!devices) return names;
    for (const auto& device : *devices) {
        if (!device.has_input || !device.name) continue;
        // Only adjacent duplicates are dropped: A, A, B, A gives A, B, A.
        if (!names.empty() && names.back() == *device.name) continue;
        names.push_back(*device.name);
    }
    return names;
}

util::Result<const Recorder*> init_recorder(std::shared_ptr<platform::AudioBackend> backend) {
    // Makes the check and the set one step, so two first callers never start two capture threads.
    // If spawning fails, TRY returns the error and leaves the cell empty, so a later call tries
    // again.
    std::lock_guard lock(recorder_init_mutex());
    if (const Recorder* existing = recorder_cell().get()) return existing;
    recorder_cell().set(TRY(Recorder::try_spawn(std::move(backend), Recorder::Options{})));
    return static_cast<const Recorder*>(recorder_cell().get());
}

// Reads the cell without the init mutex.
const Recorder* recorder() { return recorder_cell().get(); }

}  // namespace corvane::audio
