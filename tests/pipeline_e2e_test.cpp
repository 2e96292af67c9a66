// Dictation end to end: a scripted microphone plays the espeak clip at 48 kHz stereo into the
// real recorder; the real pipeline thread, driven by push-to-talk events, trims it with Silero,
// transcribes it with whisper.cpp on the tiny test model, cleans it up by rules and delivers it.
// A new user's first run goes through the real command layer and engine loader as well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "asr/whisper.h"
#include "commands.h"
#include "config.h"
#include "engines.h"
#include "fakes/app_rig.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_pipeline.h"
#include "fakes/scratch_dir.h"
#include "fakes/scripted_http_server.h"
#include "lib.h"
#include "models.h"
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

// Plays the speech clip into the microphone between a push-to-talk press and release, and waits
// until the dictation has ended.
void dictate_the_clip(testing::FakeAudioBackend& backend, const audio::Recorder& recorder,
                      util::Sender<hotkey::HotkeyEvent>& tx, testing::EventLog& events, std::size_t round) {
    ASSERT_TRUE(tx.send(hotkey::HotkeyEvent::PttPressed));
    ASSERT_TRUE(events.wait_for("state", "\"recording\"", round));
    ASSERT_TRUE(recorder.sync());
    const std::vector<float> clip = to_48k_stereo(test::read_f32_samples(test::fixture("speech.f32")));
    for (std::size_t at = 0; at < clip.size(); at += 1024) {  // 512 stereo frames per buffer
        const std::size_t n = std::min<std::size_t>(1024, clip.size() - at);
        ASSERT_TRUE(backend.feed(std::span<const float>(clip.data() + at, n)));
    }
    ASSERT_TRUE(tx.send(hotkey::HotkeyEvent::PttReleased));
    ASSERT_TRUE(events.wait_for("state", "\"idle\"", round, std::chrono::seconds(120)));
}

std::optional<std::string> event_payload(const testing::HeadlessShell& shell, const std::string& name) {
    const auto named = shell.events_named(name);
    if (named.empty()) return std::nullopt;
    return named.back().payload.get<std::string>();
}

// A new user's first run: the selected model is not downloaded, so dictation fails and says what
// to do; "download_model" fetches it from the model host (a loopback one here) and the next
// dictation gives text, without a restart.
TEST(FirstRun, DownloadingTheSelectedModelMakesDictationWorkWithoutARestart) {
    testing::DataHome home;  // the real loader looks in the user's data folder
    const models::ModelSpec& tiny = *models::spec("tiny");
    std::string served;
    {
        std::ifstream in(test::fixture("whisper-tiny-catalogue-size.bin"), std::ios::binary);
        served.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(served.size(), tiny.size);
    testing::ScriptedHttpServer host([&](const testing::ScriptedHttpServer::Request& request) {
        if (request.target != "/" + std::string(tiny.path))
            return testing::ScriptedHttpServer::reply(404, "Not Found", "");
        return testing::ScriptedHttpServer::reply(200, "OK", served);
    });

    auto backend = std::make_shared<testing::FakeAudioBackend>();
    backend->set_default(backend->add_device("Test Mic", 48000, 2));
    audio::Recorder recorder = audio::Recorder::spawn(backend);
    recorder.arm("");
    ASSERT_TRUE(recorder.sync());
    auto delivery = std::make_shared<testing::FakeDelivery>();

    config::AppConfig app_config;
    app_config.model_base_url = host.base_url();
    config::Settings settings;
    settings.whisper_model = "tiny";
    settings.language = "en";
    settings.cleanup = config::CleanupMode::RulesOnly;
    auto shared =
        std::make_shared<Shared>(app_config, settings, stats::Stats{},
                                 corvane::default_services(delivery, std::make_shared<testing::FakeFrontmostApp>()));
    auto managed = std::make_shared<engines::Managed>(
        testing::test_caps(), shared, engines::AsrLoader(engines::load_engine), hotwords::CorrectionTracker{});
    auto shell = testing::HeadlessShell::create();
    shell->manage(managed);
    // The host serves the test model in place of the real file: it is fetched and checked against
    // its own digest, then entered as the catalogue's file, whose digest it stands in for.
    commands::Services command_services;
    command_services.download = [](std::string_view base_url, const std::filesystem::path& models_dir,
                                   const models::ModelSpec& spec, const models::Progress& progress) {
        models::ModelSpec stand_in = spec;
        stand_in.sha256 = "";
        auto fetched = models::download(base_url, models_dir, stand_in, progress);
        if (fetched) models::remember_digest(models_dir, spec, spec.sha256);
        return fetched;
    };
    shell->manage(std::make_shared<commands::Services>(command_services));
    platform::ShellHooks hooks;
    hooks.on_command = commands::dispatch_command;
    ASSERT_TRUE(shell->start(std::move(hooks)));

    // Start-up's load finds nothing to load.
    engines::reload_asr(shell, *managed);
    ASSERT_TRUE(testing::eventually([&] { return event_payload(*shell, "asr-error").has_value(); }));
    EXPECT_EQ(event_payload(*shell, "asr-error"), "model tiny is not downloaded yet");

    testing::EventLog events;
    auto [tx, rx] = util::channel<hotkey::HotkeyEvent>();
    std::thread pipeline_thread(
        [&, rx = std::move(rx)]() mutable { run(shared, recorder, std::move(rx), events.sink()); });

    dictate_the_clip(*backend, recorder, tx, events, 1);
    EXPECT_TRUE(delivery->injected().empty());
    ASSERT_EQ(events.events().at(2),
              (testing::EventLog::Event{
                  "error", "Dictation failed: no ASR model loaded — download one in Settings → Engines & Models"}));

    // The settings window's Engines & Models page downloads it.
    auto reply = shell->invoke("download_model", {{"id", "tiny"}}, "main", true, std::chrono::seconds(120));
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(*reply, platform::Json(nullptr));
    ASSERT_TRUE(
        testing::eventually([&] { return event_payload(*shell, "asr-ready").has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(event_payload(*shell, "asr-ready"), "tiny");

    dictate_the_clip(*backend, recorder, tx, events, 2);
    const auto delivered = delivery->injected();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(delivered[0].empty());
    EXPECT_EQ(events.events().back(), testing::state_event("idle"));

    tx = util::Sender<hotkey::HotkeyEvent>();
    pipeline_thread.join();
    shell->stop();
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
    std::thread pipeline_thread(
        [&, rx = std::move(rx)]() mutable { run(shared, recorder, std::move(rx), events.sink()); });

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
