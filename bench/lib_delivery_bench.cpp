// Hotkey release to delivery while the GTK main thread is busy: the application's sink and the
// text delivery's key actions, with an instant speech engine, a scripted microphone, a recording
// key synthesiser and clipboard, against the real GTK shell with the indicator and the tray.
// Each measured run dispatches a task that keeps the main thread busy for 500 ms just before
// the release; the figure is the time from the release to the paste chord. A run on an idle
// main thread is the baseline. Needs an X display (run it under xvfb-run).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app_ui.h"
#include "audio.h"
#include "engines.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_key_synth.h"
#include "fakes/fake_pipeline.h"
#include "inject.h"
#include "overlay.h"
#include "pipeline.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/x11_services.h"
#include "support/shell_thread.h"
#include "tray.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/guarded.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBusy = 500ms;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// The application's dictation path on a GTK shell whose loop runs on a thread of its own.
class App {
public:
    App() {
        platform::ShellHooks hooks;
        hooks.setup = [](platform::Shell& app) -> util::Result<void> {
            overlay::build_window(app);
            return tray::build(app.shared_from_this());
        };
        loop_ = std::make_unique<testing::ShellThread>(std::move(hooks), [this](platform::Shell& shell) {
            shell.manage(make_managed());
            shell.manage(std::make_shared<overlay::Indicator>());
        });
        shell_ = loop_->shell();
        if (!shell_) return;
        app_ui::observe_engines(shell_);
        keys_ = start_pipeline();
    }
    ~App() {
        keys_.reset();
        if (pipeline_.joinable()) pipeline_.join();
        (void)loop_->stop(0);
    }
    bool ok() const { return shell_ && keys_; }

    // One push-to-talk dictation; the main thread is kept busy from just before the release
    // when `busy`. The time from the release to the paste chord.
    std::optional<Clock::duration> dictate(bool busy) {
        pasted_.store(false);
        if (!keys_->send(hotkey::HotkeyEvent::PttPressed)) return std::nullopt;
        if (!eventually([&] { return state() == pipeline::PipelineState::Recording; })) return std::nullopt;
        if (!backend_->feed_constant(8000, 0.5f)) return std::nullopt;
        settle();
        if (busy) {
            std::promise<void> started;
            (void)shell_->dispatch([&started] {
                started.set_value();
                std::this_thread::sleep_for(kBusy);
            });
            started.get_future().wait();
        }
        const auto released = Clock::now();
        if (!keys_->send(hotkey::HotkeyEvent::PttReleased)) return std::nullopt;
        if (!eventually([&] { return pasted_.load(); })) return std::nullopt;
        const auto delivered = pasted_at_.load();
        if (!eventually([&] { return state() == pipeline::PipelineState::Idle; })) return std::nullopt;
        settle();
        return delivered - released;
    }

private:
    pipeline::PipelineState state() { return *util::lock_or_die(shared_->state, "state"); }

    // Waits until the main thread has caught up with everything queued so far.
    void settle() {
        std::promise<void> done;
        (void)shell_->dispatch([&done] { done.set_value(); });
        done.get_future().wait();
    }

    std::shared_ptr<engines::Managed> make_managed() {
        backend_->set_default(backend_->add_device("Mic", 16000, 1));
        recorder_.arm("");
        (void)recorder_.sync();
        synth_.on_action([this](const std::string& action) {
            if (action == "click:v" && !pasted_.load()) {
                pasted_at_.store(Clock::now());
                pasted_.store(true);
            }
        });
        inject::Services delivery;
        delivery.open_clipboard = [clipboard = clipboard_]() -> util::Result<std::shared_ptr<platform::Clipboard>> {
            return std::shared_ptr<platform::Clipboard>(clipboard);
        };
        delivery.make_synth = synth_.factory();
        delivery.dispatch = &dispatch_;
        bind_key_actions();

        config::Settings settings;
        settings.cleanup = config::CleanupMode::Off;
        settings.hotwords.clear();
        pipeline::Services services;
        services.delivery = std::make_shared<inject::Injector>(delivery);
        services.frontmost = std::make_shared<testing::FakeFrontmostApp>();
        services.trimmer = std::make_shared<testing::FakeTrimmer>();
        services.any_modifier_down = [] { return std::optional<bool>(false); };
        services.clock = std::shared_ptr<util::Clock>(&util::system_clock(), [](util::Clock*) {});
        services.data_dir = [] { return std::filesystem::temp_directory_path() / "corvane-delivery-bench"; };
        shared_ =
            std::make_shared<pipeline::Shared>(config::AppConfig{}, settings, stats::Stats{}, std::move(services));
        shared_->asr_slot->put(std::make_unique<testing::FakeAsrEngine>(testing::FakeAsrEngine::Script{}));
        return std::make_shared<engines::Managed>(
            capability::Capabilities{}, shared_,
            [](bool, const std::string&) -> util::Result<std::unique_ptr<asr::AsrEngine>> {
                return util::Error("no loads in the benchmark");
            },
            hotwords::CorrectionTracker{});
    }

    // Key actions as the application binds them: on the thread of their own.
    void bind_key_actions() {
        auto thread = platform::linux_x11::KeyActionThread::start();
        if (!thread) return;
        (void)dispatch_.set(inject::MainDispatch{
            [thread = *thread](std::function<void()> task) { return thread->post(std::move(task)); },
            [thread = *thread] { return thread->is_own_thread(); }});
    }

    std::optional<util::Sender<hotkey::HotkeyEvent>> start_pipeline() {
        auto [sender, receiver] = util::channel<hotkey::HotkeyEvent>();
        pipeline_ = std::thread([this, rx = std::move(receiver)]() mutable {
            pipeline::run(shared_, recorder_, std::move(rx),
                          [shell = shell_](const pipeline::Event& event) { app_ui::on_pipeline_event(shell, event); });
        });
        return std::move(sender);
    }

    std::shared_ptr<testing::FakeAudioBackend> backend_ = std::make_shared<testing::FakeAudioBackend>();
    audio::Recorder recorder_ = audio::Recorder::spawn(backend_);
    std::shared_ptr<testing::FakeClipboard> clipboard_ = std::make_shared<testing::FakeClipboard>();
    testing::FakeKeySynth synth_;
    util::OnceCell<inject::MainDispatch> dispatch_;
    std::atomic<bool> pasted_{false};
    std::atomic<Clock::time_point> pasted_at_{};
    std::shared_ptr<pipeline::Shared> shared_;
    std::shared_ptr<platform::Shell> shell_;
    std::unique_ptr<testing::ShellThread> loop_;
    std::thread pipeline_;
    std::optional<util::Sender<hotkey::HotkeyEvent>> keys_;
};

App& app() {
    static App* instance = new App();  // one GTK shell per process; never torn down
    return *instance;
}

void ReleaseToPaste(benchmark::State& state, bool busy) {
    if (!app().ok()) {
        state.SkipWithError("the application could not start (no X display?)");
        return;
    }
    for (auto _ : state) {
        auto took = app().dictate(busy);
        if (!took) {
            state.SkipWithError("a dictation did not deliver");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
    state.counters["busy_ms"] = busy ? static_cast<double>(kBusy.count()) : 0.0;
}

BENCHMARK_CAPTURE(ReleaseToPaste, main_thread_idle, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(ReleaseToPaste, main_thread_busy_500ms, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace corvane
