// From a key press on the X server to its HotkeyEvent on the pipeline's channel: XTest presses
// right Alt (keycode 108) on a private Xvfb, the listener's XInput2 tap sees it, the tracker turns
// it into PttPressed. Reports the median and 99th percentile of that latency.
#include "listener.h"
#include "platform/linux/x11_key_tap.h"
#include "support/x_session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_KeyPressToHotkeyEvent(benchmark::State& state) {
    testing::XServer server;
    if (!server.running()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto tap = std::make_shared<platform::linux_x11::X11KeyTap>(server.display());
    auto [tx, rx] = util::channel<hotkey::HotkeyEvent>();
    listener::start(tap, std::make_shared<util::Guarded<hotkey::KeyTracker>>(std::in_place, "AltRight", "", ""),
                    std::move(tx));
    Display* display = XOpenDisplay(server.display().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tap selects its events

    std::vector<double> latencies_us;
    hotkey::HotkeyEvent event{};
    for (auto _ : state) {
        for (bool down : {true, false}) {
            const auto start = Clock::now();
            XTestFakeKeyEvent(display, 108, down ? True : False, CurrentTime);
            XFlush(display);
            if (rx.recv_timeout(std::chrono::seconds(5), event) != util::RecvStatus::Value) {
                state.SkipWithError("no hotkey event");
                break;
            }
            const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
            if (down) {
                state.SetIterationTime(elapsed.count() / 1e6);
                latencies_us.push_back(elapsed.count());
            }
        }
    }
    if (!latencies_us.empty()) {
        state.counters["p50_us"] = percentile(latencies_us, 0.50);
        state.counters["p99_us"] = percentile(latencies_us, 0.99);
    }
    tap->stop();
    XCloseDisplay(display);
}
BENCHMARK(BM_KeyPressToHotkeyEvent)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
