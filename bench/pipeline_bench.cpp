// The pipeline's own overhead from a push-to-talk release to the delivery of the text, with
// engines that answer at once: stopping and resampling one second of 48 kHz stereo audio, the
// checks, post-processing by rules, and the hand-over to delivery. No modifier is held, so the
// modifier wait returns at once; text delivery's own waits belong to the delivery module.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "events.h"
#include "pipeline.h"
#include "support/bench_mic.h"

namespace corvane::pipeline {
namespace {

// Signals each delivery to the benchmark thread.
class Delivery final : public inject::TextDelivery {
public:
    util::Result<inject::Delivery> inject_text(const std::string&, bool) override {
        {
            std::lock_guard lock(mutex_);
            delivered_at_ = std::chrono::steady_clock::now();
            ++count_;
        }
        changed_.notify_all();
        return inject::Delivery::Inserted;
    }
    util::Result<std::string> read_selection() override { return std::string(); }
    std::chrono::steady_clock::time_point wait(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
        return delivered_at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point delivered_at_;
    int count_ = 0;
};

class KeepAll final : public SpeechTrimmer {
public:
    util::Result<std::optional<std::vector<float>>> trim(std::span<const float> samples) override {
        return std::optional<std::vector<float>>(std::vector<float>(samples.begin(), samples.end()));
    }
};

class InstantEngine final : public asr::AsrEngine {
public:
    std::string_view id() const override { return "whisper"; }
    util::Result<asr::Transcript> transcribe(std::span<const float> samples, const std::string&, const std::string&,
                                             bool) override {
        return asr::Transcript{"um so the meeting is at ten tomorrow", "en", asr::duration_secs(samples.size())};
    }
};

void BM_ReleaseToDelivery(benchmark::State& state) {
    // Each dictation saves stats.json into the data directory: keep it out of the user's.
    std::string data = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (::mkdtemp(data.data()) == nullptr) {
        state.SkipWithError("cannot create a temporary data folder");
        return;
    }
    auto mic = std::make_shared<bench::BenchMic>(48000, 2);
    audio::Recorder recorder = audio::Recorder::spawn(mic);
    auto delivery = std::make_shared<Delivery>();
    Services services;
    services.delivery = delivery;
    services.trimmer = std::make_shared<KeepAll>();
    services.any_modifier_down = [] { return std::optional<bool>(false); };
    services.clock = std::shared_ptr<util::Clock>(&util::system_clock(), [](util::Clock*) {});
    services.data_dir = [data] { return std::filesystem::path(data); };
    config::Settings settings;
    settings.cleanup = config::CleanupMode::RulesOnly;
    auto shared = std::make_shared<Shared>(config::AppConfig{}, settings, stats::Stats{}, std::move(services));
    shared->asr_slot->put(std::make_unique<InstantEngine>());

    std::mutex mutex;
    std::condition_variable changed;
    std::string last_state;
    EventSink sink = [&](const Event& event) {
        if (event.kind != Event::Kind::State) return;
        std::lock_guard lock(mutex);
        last_state = events::page_payload(event);
        changed.notify_all();
    };
    auto wait_state = [&](const char* name) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return last_state == name; });
    };

    auto [tx, rx] = util::channel<hotkey::HotkeyEvent>();
    std::thread runner([&, rx = std::move(rx)]() mutable { run(shared, recorder, std::move(rx), sink); });
    recorder.arm("");
    recorder.sync();
    std::vector<float> buffer(1024);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.2f * std::sin(0.01f * static_cast<float>(i));

    int delivered = 0;
    for (auto _ : state) {
        tx.send(hotkey::HotkeyEvent::PttPressed);
        wait_state("\"recording\"");
        recorder.sync();
        for (int i = 0; i < 94; ++i) mic->feed(buffer);  // about one second of speech
        const auto released = std::chrono::steady_clock::now();
        tx.send(hotkey::HotkeyEvent::PttReleased);
        const auto at = delivery->wait(++delivered);
        state.SetIterationTime(std::chrono::duration<double>(at - released).count());
        wait_state("\"idle\"");
    }
    tx = util::Sender<hotkey::HotkeyEvent>();
    runner.join();
    std::filesystem::remove_all(data);
}
BENCHMARK(BM_ReleaseToDelivery)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::pipeline
