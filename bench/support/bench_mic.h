/*
 * Stands in for the audio backend in benchmarks. It reports one fixed device, whose default
 * configuration is the rate and channel count given at construction with float samples. Opening a
 * stream only stores the data callback, ignoring the device, the configuration and the error
 * callback. The benchmark then calls feed, which hands each buffer straight to that callback on
 * the caller's own thread. open_input_stream must therefore come before the first feed. Both take
 * the same mutex, so a feed never overlaps the callback being replaced.
 */
#pragma once

// A microphone for benchmarks: one device whose audio the benchmark pushes in with `feed`.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/audio_backend.h"

namespace corvane::bench {

class BenchMic final : public platform::AudioBackend {
public:
    BenchMic(std::uint32_t rate, std::uint16_t channels) : rate_(rate), channels_(channels) {}

    util::Result<std::vector<platform::Device>> devices() override { return std::vector<platform::Device>{device()}; }
    std::optional<platform::Device> default_input_device() override { return device(); }
    util::Result<platform::InputConfig> default_input_config(const platform::DeviceId&) override {
        return platform::InputConfig{rate_, channels_, platform::SampleFormat::F32};
    }
    util::Result<std::unique_ptr<platform::InputStream>> open_input_stream(const platform::DeviceId&,
                                                                           const platform::InputConfig&,
                                                                           platform::DataCallback on_data,
                                                                           platform::ErrorCallback) override {
        std::lock_guard lock(mutex_);
        on_data_ = std::move(on_data);
        return std::unique_ptr<platform::InputStream>(std::make_unique<platform::InputStream>());
    }
    void feed(std::span<const float> buffer) {
        std::lock_guard lock(mutex_);
        on_data_(buffer);
    }

private:
    // Every call builds the same device, so devices() and default_input_device() always agree.
    static platform::Device device() { return platform::Device{platform::DeviceId{0, 1}, "Bench Mic", true}; }
    std::uint32_t rate_;
    std::uint16_t channels_;
    std::mutex mutex_;
    platform::DataCallback on_data_;
};

}  // namespace corvane::bench
