// Where the recording indicator goes, and when levels are sent.
#include <gtest/gtest.h>

#include "fakes/app_rig.h"
#include "fakes/headless_shell.h"
#include "overlay.h"
#include "support/on_main.h"
#include "util/guarded.h"

namespace corvane {
namespace {

using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using testing::HeadlessShell;

// Each row is checked against one rule: the indicator is centred across the chosen monitor and
// sits on its bottom edge. For the first row, x = 1920 + (2560 − 680) / 2 = 2860 and y = −200 +
// 1440 − 176 = 1064.
TEST(IndicatorPlacement, BottomCentreOfTheMonitorUnderThePointer) {
    const std::vector<Monitor> monitors{{"left", {0, 0}, {1920, 1080}, 1.0},
                                        {"right", {1920, -200}, {2560, 1440}, 2.0}};
    struct Row {
        const char* what;
        std::optional<PhysicalPosition> pointer;  // none: unreadable
        std::optional<PhysicalSize> outer;        // none: unreadable
        std::optional<std::size_t> primary;
        std::optional<PhysicalPosition> expected;
    };
    // Row two falls back to the primary "left" monitor: (1920 − 340) / 2 = 790 and 1080 − 88 =
    // 992. Row three's primary index 1 picks "right": (2560 − 340) / 2 = 1110 and 1440 − 88 =
    // 1352. Row four takes the window spec's 420 × 100 at scale 2. Row five's (1920 − 1925) / 2
    // gives −2. With no primary and the pointer off every monitor, nothing is placed.
    const Row rows[] = {
        {"pointer on the second monitor", PhysicalPosition{2500, 0}, PhysicalSize{680, 176}, 0,
         PhysicalPosition{1920 + 940, -200 + 1440 - 176}},
        {"pointer outside every monitor: the main one", PhysicalPosition{-50, 5000}, PhysicalSize{340, 88}, 0,
         PhysicalPosition{790, 992}},
        {"pointer unreadable: the main one", std::nullopt, PhysicalSize{340, 88}, 1,
         PhysicalPosition{1920 + 1110, -200 + 1352}},
        {"size unreadable at scale 2: 840 × 200", PhysicalPosition{1920, -200}, std::nullopt, 0,
         PhysicalPosition{1920 + 860, -200 + 1240}},
        {"a window wider than the monitor", PhysicalPosition{10, 10}, PhysicalSize{1925, 88}, 0,
         PhysicalPosition{-2, 992}},
        {"no monitor known: not placed", PhysicalPosition{-50, -50}, PhysicalSize{340, 88}, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto shell = HeadlessShell::create();
        shell->set_monitors(monitors, row.primary);
        shell->set_cursor(row.pointer);
        // The window must exist before its outer size is set; fail makes the shell's outer_size
        // query for the overlay report an error, forcing the computed size.
        ASSERT_TRUE(shell->build_window(overlay::window_spec()));
        if (row.outer)
            shell->set_outer_size("overlay", *row.outer);
        else
            shell->fail("outer_size:overlay");
        EXPECT_EQ(overlay::placement(*shell, *shell->window("overlay")), row.expected);
    }
}

TEST(IndicatorWindow, IsBuiltHiddenAndClickThrough) {
    auto shell = HeadlessShell::create();
    ASSERT_TRUE(shell->start({}));
    // The window is built through run_on_main, on the shell's main thread, which is why the shell
    // is started first.
    ASSERT_TRUE(testing::run_on_main(*shell, [&] { overlay::build_window(*shell); }));
    const auto record = shell->window_record("overlay").value();
    EXPECT_FALSE(record.visible);
    EXPECT_TRUE(record.ignores_pointer);
    EXPECT_TRUE(record.spec.transparent && record.spec.always_on_top && record.spec.all_workspaces);
    EXPECT_FALSE(record.spec.decorations || record.spec.focused || record.spec.resizable);
    // This logical size, scaled by the monitor, is what placement uses when the outer size cannot
    // be read.
    EXPECT_EQ(record.spec.size, (platform::LogicalSize{420, 100}));
    shell->stop();
}

// Each call sends one audio-level event only in Recording or RecordingCommand; the counts are
// cumulative, so they go 0, 1, 2, 2.
TEST(LevelEmitter, SendsLevelsOnlyWhileRecording) {
    auto shell = HeadlessShell::create();
    pipeline::Shared shared(config::AppConfig{}, config::Settings{}, stats::Stats{}, pipeline::Services{});
    const std::pair<pipeline::PipelineState, std::size_t> rows[] = {
        {pipeline::PipelineState::Idle, 0},
        {pipeline::PipelineState::Recording, 1},
        {pipeline::PipelineState::RecordingCommand, 2},
        {pipeline::PipelineState::Processing, 2},
    };
    for (auto [state, sent] : rows) {
        *util::lock_or_die(shared.state, "state") = state;
        overlay::emit_level_if_recording(*shell, shared, [] { return std::numeric_limits<float>::quiet_NaN(); });
        EXPECT_EQ(shell->events_named("audio-level").size(), sent);
    }
    // A NaN level is sent as a JSON null payload, since JSON has no NaN.
    EXPECT_EQ(shell->events_named("audio-level").back().payload, util::Json(nullptr));
}

// The emitter sleeps between recordings: each recording must wake it again, also one whose change
// was sent before the emitter got round to waiting.
TEST(LevelEmitter, WakesForEveryRecording) {
    auto shell = HeadlessShell::create();
    auto shared = std::make_shared<pipeline::Shared>(config::AppConfig{}, config::Settings{}, stats::Stats{},
                                                     pipeline::Services{});
    // The state is stored before the wake is sent, so the woken emitter reads the new state rather
    // than the old one.
    const auto change = [&](overlay::LevelEmitterWake& wake, pipeline::PipelineState state) {
        *util::lock_or_die(shared->state, "state") = state;
        wake.send(state);
    };
    const auto levels = [&] { return shell->events_named("audio-level").size(); };
    // The emitter runs on its own thread; the returned wake handle is how state changes reach it.
    auto wake = overlay::spawn_level_emitter(shell, shared);
    ASSERT_TRUE(wake);
    change(*wake, pipeline::PipelineState::Recording);
    // Waiting for at least two levels shows the emitter keeps sending through a recording, not
    // just once when woken.
    ASSERT_TRUE(testing::eventually([&] { return levels() >= 2; }, std::chrono::seconds(10)));
    change(*wake, pipeline::PipelineState::Processing);
    change(*wake, pipeline::PipelineState::Idle);
    // Counting from after the first recording has ended checks that the second recording, started
    // from Idle, wakes the emitter again.
    const std::size_t after_first = levels();
    change(*wake, pipeline::PipelineState::RecordingCommand);
    EXPECT_TRUE(testing::eventually([&] { return levels() >= after_first + 2; }, std::chrono::seconds(10)));
    change(*wake, pipeline::PipelineState::Idle);
    *wake = overlay::LevelEmitterWake();  // the emitter's thread ends once it is idle again
}

}  // namespace
}  // namespace corvane
