// Runs on machines without a sound card (CI): only what PortAudio answers without one is tested.
#include <gtest/gtest.h>

#include "platform/linux/portaudio_backend.h"

namespace corvane::platform::linux_audio {
namespace {

TEST(PortAudioBackend, EnumerationGivesAListOrAClearError) {
    auto backend = PortAudioBackend::create();
    auto first = backend->devices();
    if (!first) {
        EXPECT_EQ(first.error().outer().rfind("PortAudio: ", 0), 0u) << first.error().chain();
        return;
    }
    // Without an open stream every listing rescans, so ids of an earlier listing go stale
    // instead of silently naming another device.
    auto second = backend->devices();
    ASSERT_TRUE(second);
    ASSERT_EQ(first->size(), second->size());
    for (const Device& device : *first) {
        auto config = backend->default_input_config(device.id);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().outer(), "the list of audio devices changed; try again");
    }
    for (const Device& device : *second) {
        if (!device.has_input) continue;
        auto config = backend->default_input_config(device.id);
        ASSERT_TRUE(config) << config.error().chain();
        EXPECT_LE(config->channels, 2);
        EXPECT_GE(config->channels, 1);
    }
}

TEST(PortAudioBackend, UnknownDeviceIdIsAnErrorNotACrash) {
    auto backend = PortAudioBackend::create();
    auto config = backend->default_input_config(DeviceId{12345, 0});
    EXPECT_FALSE(config);
    auto stream = backend->open_input_stream(
        DeviceId{-1, 0}, InputConfig{48000, 1, SampleFormat::F32}, [](std::span<const float>) {},
        [](const std::string&) {});
    EXPECT_FALSE(stream);
}

TEST(PortAudioBackend, SampleFormatNames) {
    EXPECT_EQ(sample_format_name(SampleFormat::F32), "F32");
    EXPECT_EQ(sample_format_name(SampleFormat::I24), "I24");
    EXPECT_EQ(sample_format_name(SampleFormat::U64), "U64");
}

}  // namespace
}  // namespace corvane::platform::linux_audio
