/*
 * A fake microphone: tests register devices and failure switches, the code under test enumerates
 * and opens a stream, and the test drives that stream's callbacks from its own thread. mutex_
 * guards devices, switches and counters, while stream_mutex_ guards the one open stream and its
 * callbacks; when both are needed, stream_mutex_ is taken first. Each stream carries a token that
 * is nonzero while open, and its destructor hands it back to close(). Opens and closes notify
 * changed_, which held opens and the wait helpers sleep on.
 */
#include "fakes/fake_audio_backend.h"

#include <algorithm>

namespace corvane::testing {

// Holds only the owning backend and its token; destroying it is how the application closes the
// stream.
class FakeAudioBackend::Stream final : public platform::InputStream {
public:
    Stream(FakeAudioBackend& backend, std::uint64_t token) : backend_(backend), token_(token) {}
    ~Stream() override { backend_.close(token_); }

private:
    FakeAudioBackend& backend_;
    std::uint64_t token_;
};

std::size_t FakeAudioBackend::add_device(DeviceSpec spec) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(spec));
    // The index is the element's position in devices_ and also the DeviceId value that describe()
    // hands out.
    return devices_.size() - 1;
}

std::size_t FakeAudioBackend::add_device(const std::string& name, std::uint32_t rate, std::uint16_t channels) {
    DeviceSpec spec;
    spec.name = name;
    spec.config = {rate, channels, platform::SampleFormat::F32};
    return add_device(std::move(spec));
}

void FakeAudioBackend::set_default(std::optional<std::size_t> index) {
    std::lock_guard lock(mutex_);
    default_ = index;
}

void FakeAudioBackend::fail_enumeration(bool fail) {
    std::lock_guard lock(mutex_);
    enumeration_fails_ = fail;
}

void FakeAudioBackend::hold_opens(bool hold) {
    {
        std::lock_guard lock(mutex_);
        hold_opens_ = hold;
    }
    changed_.notify_all();
}

bool FakeAudioBackend::feed(std::span<const float> interleaved) {
    std::lock_guard lock(stream_mutex_);
    // The callback runs with stream_mutex_ held, so close() cannot clear on_data_ mid-call; the
    // callback must not call feed, raise_error, is_open or open_device, which take the same lock.
    if (open_token_ == 0) return false;
    on_data_(interleaved);
    return true;
}

bool FakeAudioBackend::feed_constant(std::size_t frames, float value, std::size_t buffer_frames) {
    std::uint16_t channels = 1;
    {
        std::lock_guard lock(mutex_);
        // Channels are read once up front, and a zero-channel config is fed as mono. Example: 1200
        // frames at 512 per buffer on a stereo device feed 512, 512 and 176 frames, i.e. 1024,
        // 1024 and 352 floats.
        if (open_index_) channels = std::max<std::uint16_t>(1, devices_[*open_index_].config.channels);
    }
    std::vector<float> buffer;
    while (frames > 0) {
        const std::size_t n = std::min(frames, buffer_frames);
        buffer.assign(n * channels, value);
        // Stops at the first buffer that finds no open stream, so a close midway returns false
        // after partial delivery.
        if (!feed(buffer)) return false;
        frames -= n;
    }
    return true;
}

bool FakeAudioBackend::raise_error(const std::string& message) {
    std::lock_guard lock(stream_mutex_);
    if (open_token_ == 0) return false;
    on_error_(message);
    return true;
}

bool FakeAudioBackend::is_open() const {
    std::lock_guard lock(stream_mutex_);
    return open_token_ != 0;
}

std::optional<std::string> FakeAudioBackend::open_device() const {
    std::lock_guard stream_lock(stream_mutex_);
    // Lock order matches open_input_stream and close: stream_mutex_ before mutex_. A device whose
    // name cannot be read reports an empty string.
    if (open_token_ == 0 || !open_index_) return std::nullopt;
    std::lock_guard lock(mutex_);
    return devices_[*open_index_].name.value_or("");
}

int FakeAudioBackend::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int FakeAudioBackend::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

bool FakeAudioBackend::wait_for_opens(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return opens_ >= count; });
}

bool FakeAudioBackend::wait_for_closes(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closes_ >= count; });
}

platform::Device FakeAudioBackend::describe(std::size_t index) const {
    platform::Device device;
    // The id's value is the enumeration index, which default_input_config and open_input_stream
    // use to find the DeviceSpec again.
    device.id = platform::DeviceId{static_cast<std::int64_t>(index), 1};
    device.name = devices_[index].name;
    device.has_input = devices_[index].has_input;
    return device;
}

util::Result<std::vector<platform::Device>> FakeAudioBackend::devices() {
    std::lock_guard lock(mutex_);
    if (enumeration_fails_) return util::Error("device enumeration failed");
    std::vector<platform::Device> out;
    for (std::size_t i = 0; i < devices_.size(); ++i) out.push_back(describe(i));
    return out;
}

std::optional<platform::Device> FakeAudioBackend::default_input_device() {
    std::lock_guard lock(mutex_);
    // A default index past the list, for example one set before the device is added, reports no
    // default instead of reading out of range.
    if (!default_ || *default_ >= devices_.size()) return std::nullopt;
    return describe(*default_);
}

util::Result<platform::InputConfig> FakeAudioBackend::default_input_config(const platform::DeviceId& device) {
    std::lock_guard lock(mutex_);
    if (device.value < 0 || static_cast<std::size_t>(device.value) >= devices_.size()) {
        return util::Error("no such audio device");
    }
    const DeviceSpec& spec = devices_[static_cast<std::size_t>(device.value)];
    if (spec.config_fails) return util::Error("default input config unavailable");
    return spec.config;
}

util::Result<std::unique_ptr<platform::InputStream>> FakeAudioBackend::open_input_stream(
    const platform::DeviceId& device, const platform::InputConfig&, platform::DataCallback on_data,
    platform::ErrorCallback on_error) {
    {
        std::unique_lock lock(mutex_);
        // Waits for hold_opens(false) before touching stream_mutex_, so feeding or closing an
        // existing stream still works while an open is held.
        changed_.wait(lock, [&] { return !hold_opens_; });
    }
    std::uint64_t token = 0;
    {
        std::lock_guard stream_lock(stream_mutex_);
        std::lock_guard lock(mutex_);
        if (device.value < 0 || static_cast<std::size_t>(device.value) >= devices_.size()) {
            return util::Error("no such audio device");
        }
        const auto index = static_cast<std::size_t>(device.value);
        if (devices_[index].open_fails) return util::Error("stream could not be built");
        // Only one stream at a time; a second open fails until the first is destroyed.
        if (open_token_ != 0) return util::Error("fake backend: a stream is already open");
        token = next_token_++;
        open_token_ = token;
        open_index_ = index;
        on_data_ = std::move(on_data);
        on_error_ = std::move(on_error);
        ++opens_;
    }
    changed_.notify_all();
    return std::unique_ptr<platform::InputStream>(std::make_unique<Stream>(*this, token));
}

void FakeAudioBackend::close(std::uint64_t token) {
    {
        std::lock_guard stream_lock(stream_mutex_);
        std::lock_guard lock(mutex_);
        // A stale token from an already closed stream is ignored, so each stream's close is
        // counted once.
        if (open_token_ != token) return;
        open_token_ = 0;
        open_index_.reset();
        on_data_ = nullptr;
        on_error_ = nullptr;
        ++closes_;
    }
    changed_.notify_all();
}

}  // namespace corvane::testing
