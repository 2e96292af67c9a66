/*
 * Wraps PortAudio for microphone input: a backend owned by a shared pointer starts the library on
 * demand, lists devices under ids tagged with an epoch, and opens float input streams. resolve
 * refuses an id whose epoch is not the current one, so an id from before a rescan that changed the
 * list cannot reach a different device. The listing and opening methods take the backend mutex,
 * and each open stream counts itself in open_streams_, which keeps rescan from terminating the
 * library under it. Audio arrives on PortAudio's thread through static trampolines that find their
 * stream through the user-data pointer.
 */
#include "platform/linux/portaudio_backend.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "util/log.h"

namespace corvane::platform::linux_audio {

namespace {

constexpr const char* kTarget = "corvane_lib::audio";

// The text is PortAudio's own message; for an unanticipated host error the host API's text is
// appended after a colon when PortAudio has one.
util::Error pa_error(PaError code) {
    std::string text = Pa_GetErrorText(code);
    if (code == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo(); host != nullptr && host->errorText != nullptr) {
            text += ": ";
            text += host->errorText;
        }
    }
    return util::Error("PortAudio: " + text);
}

}  // namespace

// A started PortAudio input stream. The callbacks live here, owned by the stream, so the
// trampolines below can reach them through the user-data pointer.
class PortAudioStream final : public InputStream {
public:
    PortAudioStream(std::shared_ptr<PortAudioBackend> backend, std::uint16_t channels, DataCallback on_data,
                    ErrorCallback on_error)
        : backend_(std::move(backend)),
          channels_(channels),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    // Runs under the backend lock so it cannot race a rescan. closing_ is set before the abort so
    // that on_finished, which can run as the stream stops, reports nothing. The decrement pairs
    // with the increment in open_input_stream, including for a stream whose open failed.
    ~PortAudioStream() override {
        std::lock_guard lock(backend_->mutex_);
        closing_.store(true);
        if (stream_ != nullptr) {
            Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
        }
        --backend_->open_streams_;
    }

    // Asks for paFloat32 so PortAudio converts from the device's format; the latency is the larger
    // of kInputLatencySeconds and the device's default low input latency. On failure stream_ is
    // left null so the destructor neither aborts nor closes it; a stream that opened but did not
    // start is closed here first.
    util::Result<void> open(int device, const InputConfig& config) {  // backend lock held
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        PaStreamParameters input{};
        input.device = device;
        input.channelCount = config.channels;
        input.sampleFormat = paFloat32;
        input.suggestedLatency = std::max(kInputLatencySeconds, info != nullptr ? info->defaultLowInputLatency : 0.0);
        input.hostApiSpecificStreamInfo = nullptr;
        PaError err = Pa_OpenStream(&stream_, &input, nullptr, static_cast<double>(config.sample_rate),
                                    frames_per_buffer(config.sample_rate), paNoFlag, &PortAudioStream::on_audio, this);
        if (err != paNoError) {
            stream_ = nullptr;
            return pa_error(err);
        }
        // The finished callback is set before the start, so a stream that stops at once is still
        // reported.
        err = Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::on_finished);
        if (err == paNoError) err = Pa_StartStream(stream_);
        if (err != paNoError) {
            Pa_CloseStream(stream_);
            stream_ = nullptr;
            return pa_error(err);
        }
        return util::ok();
    }

private:
    // Runs on PortAudio's audio thread. The buffer is interleaved, so the sample count is frames
    // times channels: 256 frames of stereo hand on_data_ 512 floats. A null input buffer is
    // skipped.
    static int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        if (input == nullptr) return paContinue;
        try {
            self->on_data_(std::span<const float>(static_cast<const float*>(input), frames * self->channels_));
            return paContinue;
        } catch (const std::exception& e) {
            self->failure_ = e.what();
        } catch (...) {
            self->failure_ = "unknown exception";
        }
        return paAbort;  // nothing may unwind into PortAudio; the finished callback reports it
    }

    // Called when the stream stops. Reports the callback's failure text, or a lost device when
    // there was none, unless the destructor is closing the stream; a throwing error handler is
    // logged, never propagated.
    static void on_finished(void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        if (self->closing_.load()) return;
        std::string message = self->failure_.empty() ? std::string("input stream stopped unexpectedly (device lost?)")
                                                     : "audio callback failed: " + self->failure_;
        try {
            self->on_error_(message);
        } catch (...) {
            log::error(kTarget, "audio stream error handler failed");
        }
    }

    std::shared_ptr<PortAudioBackend> backend_;  // keeps PortAudio initialised while the stream lives
    std::uint16_t channels_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    PaStream* stream_ = nullptr;
    // Atomic because the destructor sets it on the caller's thread and on_finished reads it on
    // PortAudio's.
    std::atomic<bool> closing_{false};
    std::string failure_;  // written by the audio thread just before it aborts the stream
};

// The backend must live in a shared pointer, since open_input_stream calls shared_from_this to let
// each stream keep it alive.
std::shared_ptr<PortAudioBackend> PortAudioBackend::create() {
    return std::shared_ptr<PortAudioBackend>(new PortAudioBackend());
}

PortAudioBackend::~PortAudioBackend() {
    if (initialised_) Pa_Terminate();
}

// Each successful start bumps epoch_, which makes earlier ids fail resolve; a failed start leaves
// initialised_ false so the next call tries again.
util::Result<void> PortAudioBackend::ensure_initialised() {
    if (initialised_) return util::ok();
    PaError err = Pa_Initialize();
    if (err != paNoError) return pa_error(err);
    initialised_ = true;
    ++epoch_;
    return util::ok();
}

// A rescan that finds the same devices keeps the ids handed out before it, so a device chosen
// just before someone listed the devices can still be opened.
util::Result<void> PortAudioBackend::rescan() {
    // With streams open only a missing start is done. Otherwise the library is restarted to see
    // new devices, and the old epoch comes back when the list is unchanged: epoch 4 becomes 5 on
    // restart, and an identical signature puts it back to 4.
    if (!initialised_ || open_streams_ != 0) return ensure_initialised();
    const std::vector<std::string> before = device_signature();
    const std::uint64_t epoch = epoch_;
    Pa_Terminate();
    initialised_ = false;
    if (auto init = ensure_initialised(); !init) return init;
    if (device_signature() == before) epoch_ = epoch;
    return util::ok();
}

// One entry per index of name, host API and input channels joined by newlines; a device PortAudio
// cannot describe gives an empty entry so the indices still line up.
std::vector<std::string> PortAudioBackend::device_signature() const {
    std::vector<std::string> signature;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex index = 0; index < count; ++index) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) {
            signature.emplace_back();
            continue;
        }
        signature.push_back(std::string(info->name != nullptr ? info->name : "") + '\n' +
                            std::to_string(info->hostApi) + '\n' + std::to_string(info->maxInputChannels));
    }
    return signature;
}

Device PortAudioBackend::describe(int index) const {
    Device device;
    device.id = DeviceId{index, epoch_};
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(index); info != nullptr) {
        if (info->name != nullptr) device.name = std::string(info->name);
        device.has_input = info->maxInputChannels > 0;
    }
    return device;
}

// Called with the lock held. The epoch is checked before the range, so an id from a changed list
// reports the change rather than a missing device.
util::Result<int> PortAudioBackend::resolve(const DeviceId& device) {
    TRY(ensure_initialised());
    if (device.epoch != epoch_) return util::Error("the list of audio devices changed; try again");
    if (device.value < 0 || device.value >= Pa_GetDeviceCount()) return util::Error("no such audio device");
    return static_cast<int>(device.value);
}

util::Result<std::vector<Device>> PortAudioBackend::devices() {
    std::lock_guard lock(mutex_);
    TRY(rescan());
    const PaDeviceIndex count = Pa_GetDeviceCount();
    // A negative count is PortAudio's error code.
    if (count < 0) return pa_error(count);
    std::vector<Device> out;
    out.reserve(static_cast<std::size_t>(count));
    for (PaDeviceIndex i = 0; i < count; ++i) out.push_back(describe(i));
    return out;
}

std::optional<Device> PortAudioBackend::default_input_device() {
    std::lock_guard lock(mutex_);
    if (!ensure_initialised()) return std::nullopt;
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice || index < 0) return std::nullopt;
    return describe(index);
}

util::Result<InputConfig> PortAudioBackend::default_input_config(const DeviceId& device) {
    std::lock_guard lock(mutex_);
    auto index = resolve(device);
    if (!index) return index.error();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(*index);
    if (info == nullptr) return util::Error("no such audio device");
    InputConfig config;
    // PortAudio converts to float for us; the rate is the device's own, and speech needs at
    // most two channels (a virtual "default" device may offer dozens).
    const double rate = std::isfinite(info->defaultSampleRate) ? std::max(0.0, info->defaultSampleRate) : 0.0;
    // A non-finite or negative rate becomes 0 and anything above 4e9 is capped so the cast to 32
    // bits stays in range; 44100.0 gives 44100.
    config.sample_rate = static_cast<std::uint32_t>(std::lround(std::min(rate, 4.0e9)));
    // A 64-channel device gives 2; a device with no inputs gives 0.
    config.channels = static_cast<std::uint16_t>(std::clamp(info->maxInputChannels, 0, 2));
    config.format = SampleFormat::F32;
    return config;
}

util::Result<std::unique_ptr<InputStream>> PortAudioBackend::open_input_stream(const DeviceId& device,
                                                                               const InputConfig& config,
                                                                               DataCallback on_data,
                                                                               ErrorCallback on_error) {
    std::unique_lock lock(mutex_);
    auto index = resolve(device);
    if (!index) return index.error();
    ++open_streams_;  // the stream's destructor gives it back, also when opening fails below
    auto stream =
        std::make_unique<PortAudioStream>(shared_from_this(), config.channels, std::move(on_data), std::move(on_error));
    if (auto opened = stream->open(*index, config); !opened) {
        lock.unlock();  // the destructor takes the lock itself
        stream.reset();
        return opened.error();
    }
    return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace corvane::platform::linux_audio
