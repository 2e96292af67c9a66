#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// The microphone as the capture thread needs it: device enumeration, the default input device
// and its default configuration, and a started 32-bit float input stream with a data and an
// error callback. Destroying the stream stops it and releases the device; once the destructor
// has returned no callback runs any more.
namespace corvane::platform {

// The native sample format a device offers by default (the stream itself always delivers F32).
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The short name of a sample format ("F32", "I16", ...).
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;  // Hz
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// Identifies a device within the backend that listed it. Opaque to callers.
struct DeviceId {
    std::int64_t value = -1;
    std::uint64_t epoch = 0;  // which enumeration the value belongs to
    bool operator==(const DeviceId&) const = default;
};

struct Device {
    DeviceId id;
    std::optional<std::string> name;  // none when the name cannot be read
    bool has_input = false;           // offers at least one input configuration
};

// Interleaved 32-bit float frames, called on the platform's audio thread.
using DataCallback = std::function<void(std::span<const float> interleaved)>;
// A stream failure (device lost, driver error), called on whatever thread the platform uses.
using ErrorCallback = std::function<void(const std::string& message)>;

class InputStream {
public:
    virtual ~InputStream() = default;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // Every device the platform knows, input or not, in the platform's order. Listing never
    // closes or disturbs a stream that is open.
    virtual util::Result<std::vector<Device>> devices() = 0;
    // The system's default input device, or none.
    virtual std::optional<Device> default_input_device() = 0;
    virtual util::Result<InputConfig> default_input_config(const DeviceId& device) = 0;
    // Builds and starts an F32 input stream with the given rate and channel count.
    virtual util::Result<std::unique_ptr<InputStream>> open_input_stream(const DeviceId& device,
                                                                         const InputConfig& config,
                                                                         DataCallback on_data,
                                                                         ErrorCallback on_error) = 0;
};

}  // namespace corvane::platform
