// A paste into a GTK editor on a private Xvfb, as delivery runs it: the user's clipboard (held
// by the editor) saved, the text set, the paste chord, the clipboard given back. "text_ms" is the
// time from the delivery call to the text in the editor's entry, "restore_after_chord_ms" the
// time from the paste chord to the end of the restore (the call's return), "call_ms" the whole
// call. "load_1min" is the machine's load average when the run ended. Key actions run on the
// calling thread (no dispatch), so the figure is delivery's own.
#include "inject.h"
#include "platform/linux/x11_services.h"
#include "support/gtk_target.h"
#include "support/x_session.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Passes every key on and notes when the paste chord's V went out.
class ChordClock final : public platform::KeySynth {
public:
    ChordClock(std::unique_ptr<platform::KeySynth> inner, std::atomic<Clock::rep>* chord_at)
        : inner_(std::move(inner)), chord_at_(chord_at) {}
    util::Result<void> press(platform::NamedKey key) override { return inner_->press(key); }
    util::Result<void> release(platform::NamedKey key) override { return inner_->release(key); }
    util::Result<void> click(platform::NamedKey key) override { return inner_->click(key); }
    util::Result<void> click_character(char32_t character) override {
        auto clicked = inner_->click_character(character);
        if (character == U'v') chord_at_->store(Clock::now().time_since_epoch().count());
        return clicked;
    }
    util::Result<void> type_text(std::string_view utf8) override { return inner_->type_text(utf8); }

private:
    std::unique_ptr<platform::KeySynth> inner_;
    std::atomic<Clock::rep>* chord_at_;
};

// Polls the entry every 2 ms, for at most 10 s.
bool arrives(testing::GtkTarget& target, const std::string& text) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (target.entry_text() != text) {
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_PasteIntoGtkEntry(benchmark::State& state) {
    testing::XServer server;
    if (!server.running()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    testing::GtkTarget target(server.display());
    auto x11 = platform::linux_x11::x11_services();
    std::atomic<Clock::rep> chord_at{0};
    inject::InjectLock lock;
    util::OnceCell<inject::MainDispatch> no_dispatch;
    inject::Services services;
    services.open_clipboard = x11.open_clipboard;
    services.make_synth = [&]() -> util::Result<std::unique_ptr<platform::KeySynth>> {
        auto synth = TRY(x11.make_synth());
        return std::unique_ptr<platform::KeySynth>(std::make_unique<ChordClock>(std::move(synth), &chord_at));
    };
    services.desktop = x11.desktop;
    services.lock = &lock;
    services.dispatch = &no_dispatch;
    inject::Injector injector(std::move(services));

    double text_total = 0, restore_total = 0, call_total = 0, runs = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        target.own_clipboard({{"UTF8_STRING", "the user's own copy"}, {"text/html", "<b>own</b>"}});
        target.clear_texts();
        if (!target.focus(GTK_WIDGET(target.entry()))) {
            state.SkipWithError("the entry did not take the focus");
            break;
        }
        const std::string text = "dictated words number " + std::to_string(++n);
        state.ResumeTiming();

        const auto began = Clock::now();
        auto call = std::async(std::launch::async, [&] { return injector.inject_text(text, false); });
        if (!arrives(target, text)) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        const auto arrived = Clock::now();
        if (!call.get().ok()) {
            state.SkipWithError("the delivery failed");
            break;
        }
        const auto returned = Clock::now();
        const Clock::time_point chord{Clock::duration(chord_at.load())};
        text_total += ms(arrived - began);
        restore_total += ms(returned - chord);
        call_total += ms(returned - began);
        runs += 1;
    }
    if (runs > 0) {
        state.counters["text_ms"] = text_total / runs;
        state.counters["restore_after_chord_ms"] = restore_total / runs;
        state.counters["call_ms"] = call_total / runs;
    }
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}

BENCHMARK(BM_PasteIntoGtkEntry)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
