// One dictation end to end: a scripted microphone plays the espeak clip at 48 kHz stereo into the
// real recorder; the real pipeline thread, driven by push-to-talk events, trims it with Silero,
// transcribes it with whisper.cpp on the tiny test model, cleans it up by rules and delivers it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "asr/whisper.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_pipeline.h"
#include "fakes/scratch_dir.h"
#include "lib.h"
#include "pipeline.h"
#include "stats.h"
#include "support/fixtures.h"

namespace corvane::pipeline {
namespace {

// 16 kHz mono → 48 kHz stereo by linear interpolation: what a typical microphone delivers.
std::vector<float> to_48k_stereo(const std::vector<float>& mono16k) {
    std::vector<float> out;
    out.reserve(mono16k.size() * 6);
    for (std::size_t i = 0; i < mono16k.size(); ++i) {
        const float a = mono16k[i];
        const float b = i + 1 < mono16k.size() ? mono16k[i + 1] : a;
        for (int k = 0; k < 3; ++k) {
            const float s = a + (b - a) * static_cast<float>(k) / 3.0f;
            out.push_back(s);
            out.push_back(s);
        }
    }
    return out;
}

TEST(PipelineEndToEnd, SpeechFromTheMicrophoneIsDeliveredAndCounted) {
    testing::ScratchDir data;

    auto backend = std::make_shared<testing::FakeAudioBackend>();
    backend->set_default(backend->add_device("Test Mic", 48000, 2));
    audio::Recorder recorder = audio::Recorder::spawn(backend);
    recorder.arm("");
    ASSERT_TRUE(recorder.sync());

    auto delivery = std::make_shared<testing::FakeDelivery>();
    config::Settings settings;
    settings.language = "en";
    settings.cleanup = config::CleanupMode::RulesOnly;
    Services services = corvane::default_services(delivery, std::make_shared<testing::FakeFrontmostApp>());
    services.data_dir = [&data] { return data.path(); };
    auto shared = std::make_shared<Shared>(config::AppConfig{}, settings, stats::Stats{}, std::move(services));
    auto engine = asr::whisper::WhisperEngine::load(test::fixture("whisper-tiny.bin"), 1);
    ASSERT_TRUE(engine) << engine.error().chain();
    ASSERT_TRUE(engines::install_reloaded_engine(*shared, 0, std::move(engine).value()));

    testing::EventLog events;
    auto [tx, rx] = util::channel<hotkey::HotkeyEvent>();
    std::thread pipeline_thread([&, rx = std::move(rx)]() mutable { run(shared, recorder, std::move(rx), events.sink()); });

    ASSERT_TRUE(tx.send(hotkey::HotkeyEvent::PttPressed));
    ASSERT_TRUE(events.wait_for("state", "\"recording\""));
    ASSERT_TRUE(recorder.sync());
    const std::vector<float> clip = to_48k_stereo(test::read_f32_samples(test::fixture("speech.f32")));
    for (std::size_t at = 0; at < clip.size(); at += 1024) {  // 512 stereo frames per buffer
        const std::size_t n = std::min<std::size_t>(1024, clip.size() - at);
        ASSERT_TRUE(backend->feed(std::span<const float>(clip.data() + at, n)));
    }
    ASSERT_TRUE(tx.send(hotkey::HotkeyEvent::PttReleased));
    ASSERT_TRUE(events.wait_for("state", "\"idle\"", 1, std::chrono::seconds(120)));
    tx = util::Sender<hotkey::HotkeyEvent>();
    pipeline_thread.join();

    const auto delivered = delivery->injected();
    ASSERT_EQ(delivered.size(), 1u) << "events: " << events.events().size();
    ASSERT_FALSE(delivered[0].empty());
    EXPECT_EQ(delivered[0].back(), '.') << "the rules clean-up closes the sentence: " << delivered[0];
    const auto log = events.events();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], (testing::EventLog::Event{"transcript", delivered[0]}));
    EXPECT_EQ(log.back(), testing::state_event("idle"));
    const stats::Stats saved = stats::Stats::load(data.path() / "stats.json");
    ASSERT_EQ(saved.events.size(), 1u);
    EXPECT_EQ(saved.events[0].engine, "whisper");
    EXPECT_EQ(saved.events[0].language, "en");
    EXPECT_EQ(saved.events[0].words, stats::word_count(delivered[0]));
}

}  // namespace
}  // namespace corvane::pipeline
