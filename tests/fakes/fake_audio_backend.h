#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_backend.h"

namespace corvane::testing {

// A scripted microphone. The test declares devices and failures, then plays the audio thread:
// feed() calls the open stream's data callback on the calling thread, raise_error() its error
// callback. Opening and closing are counted and can be awaited.
class FakeAudioBackend final : public platform::AudioBackend {
public:
    struct DeviceSpec {
        std::optional<std::string> name;  // none: the name cannot be read
        platform::InputConfig config{48000, 2, platform::SampleFormat::F32};
        bool has_input = true;
        bool config_fails = false;
        bool open_fails = false;
    };

    // Adds a device and returns its index in the enumeration.
    std::size_t add_device(DeviceSpec spec);
    std::size_t add_device(const std::string& name, std::uint32_t rate = 48000, std::uint16_t channels = 2);
    void set_default(std::optional<std::size_t> index);
    void fail_enumeration(bool fail);
    // While held, open_input_stream blocks (as a slow driver would) until released.
    void hold_opens(bool hold);

    // Delivers interleaved samples to the open stream; false when none is open.
    bool feed(std::span<const float> interleaved);
    bool feed(const std::vector<float>& interleaved) { return feed(std::span<const float>(interleaved)); }
    // Feeds `frames` frames of a constant value in buffers of `buffer_frames`.
    bool feed_constant(std::size_t frames, float value, std::size_t buffer_frames = 512);
    // Reports a stream failure to the open stream; false when none is open.
    bool raise_error(const std::string& message);

    bool is_open() const;
    // The name of the device whose stream is open, if any.
    std::optional<std::string> open_device() const;
    int opens() const;   // streams opened so far
    int closes() const;  // streams closed so far
    // Waits until `opens()` reaches `count` (or the timeout passes); true when it did.
    bool wait_for_opens(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_closes(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    util::Result<std::vector<platform::Device>> devices() override;
    std::optional<platform::Device> default_input_device() override;
    util::Result<platform::InputConfig> default_input_config(const platform::DeviceId& device) override;
    util::Result<std::unique_ptr<platform::InputStream>> open_input_stream(const platform::DeviceId& device,
                                                                           const platform::InputConfig& config,
                                                                           platform::DataCallback on_data,
                                                                           platform::ErrorCallback on_error) override;

private:
    class Stream;
    friend class Stream;

    platform::Device describe(std::size_t index) const;  // lock held
    void close(std::uint64_t token);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DeviceSpec> devices_;
    std::optional<std::size_t> default_;
    bool enumeration_fails_ = false;
    bool hold_opens_ = false;
    int opens_ = 0;
    int closes_ = 0;

    // The open stream. Callbacks run under `stream_mutex_`, which the stream's destructor also
    // takes, so no callback runs once it has returned (as with a real backend).
    mutable std::mutex stream_mutex_;
    std::uint64_t next_token_ = 1;
    std::uint64_t open_token_ = 0;
    std::optional<std::size_t> open_index_;
    platform::DataCallback on_data_;
    platform::ErrorCallback on_error_;
};

}  // namespace corvane::testing
