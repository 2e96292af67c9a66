#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_backend.h"

namespace corvane::platform::linux_audio {

// The input stream is always open while dictation is armed, so its cost is paid all day. At the
// device's low default latency the audio thread wakes several hundred times a second; the stream
// asks instead for a 0.1 s buffer handed over in 25 ms pieces (40 wake-ups a second), still more
// often than the level meter redraws (every 33 ms). The recorder waits for the last piece at a
// stop, so the longer buffer never cuts the end of a recording.
inline constexpr double kInputLatencySeconds = 0.1;
inline constexpr std::uint32_t kBuffersPerSecond = 40;
// Frames per callback for a sample rate.
inline unsigned long frames_per_buffer(std::uint32_t sample_rate) {
    return sample_rate >= kBuffersPerSecond ? sample_rate / kBuffersPerSecond : 1;
}

// The microphone through PortAudio. Every PortAudio call is made under one lock. PortAudio
// fixes its device list when it is initialised; a fresh list needs a re-initialisation, which
// would close every stream, so devices() rescans only while no stream of this backend is open
// and otherwise answers from the list it has.
class PortAudioBackend final : public AudioBackend, public std::enable_shared_from_this<PortAudioBackend> {
public:
    static std::shared_ptr<PortAudioBackend> create();
    ~PortAudioBackend() override;

    util::Result<std::vector<Device>> devices() override;
    std::optional<Device> default_input_device() override;
    util::Result<InputConfig> default_input_config(const DeviceId& device) override;
    util::Result<std::unique_ptr<InputStream>> open_input_stream(const DeviceId& device, const InputConfig& config,
                                                                 DataCallback on_data, ErrorCallback on_error) override;

private:
    friend class PortAudioStream;
    PortAudioBackend() = default;

    util::Result<void> ensure_initialised();            // lock held
    util::Result<void> rescan();                        // lock held
    std::vector<std::string> device_signature() const;  // lock held
    util::Result<int> resolve(const DeviceId& device);  // lock held
    Device describe(int index) const;                   // lock held

    std::mutex mutex_;
    bool initialised_ = false;
    std::uint64_t epoch_ = 0;
    int open_streams_ = 0;
};

}  // namespace corvane::platform::linux_audio
