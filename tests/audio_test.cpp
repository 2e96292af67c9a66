/*
 * Tests the audio recorder against a fake backend: arming opens a microphone stream and fills a
 * pre-roll ring, start turns that pre-roll plus what follows into a recording, and stop returns a
 * capture of mono samples resampled to 16 kHz together with the device name, pre-roll length and
 * run time. The fixture's arm and start wait on sync(), so each later feed lands in a known state.
 * The global operator new replacement below counts the allocations of one chosen thread, which
 * lets the callback test show that handling an input buffer never allocates. DeliveryPace,
 * SampleBlocks, device listing, the process-wide recorder and the pre-roll length are tested on
 * their own.
 */
#include "audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>
#include <thread>

#include "fakes/fake_audio_backend.h"
#include "fakes/log_capture.h"

// Counts the allocations of the thread that asks for it, to prove the audio callback makes none.
namespace {
// Thread-local, so only the thread that switches counting on is counted; the recorder's own
// threads keep allocating without touching the tally.
thread_local bool t_count_allocations = false;
thread_local std::size_t t_allocations = 0;

// A size of zero is raised to one because malloc(0) may return null, while operator new must
// return a distinct non-null pointer; a failed malloc throws std::bad_alloc as operator new is
// required to.
void* counted_alloc(std::size_t size) {
    if (t_count_allocations) ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Every plain and array new in the test program goes through the counter; the sized and unsized
// deletes all free with std::free to match the malloc above.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::audio {
namespace {

using testing::FakeAudioBackend;

class RecorderTest : public ::testing::Test {
protected:
    // Shared between the test and the Recorder so the test can feed and inspect the same fake;
    // tests that loop over cases replace it before each spawn.
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();

    // The long default timeout keeps stop from failing on a slow machine; only the timeout test
    // passes a short one. No clock is passed here, unlike the run-time test, which injects a
    // manual clock.
    Recorder spawn(std::chrono::milliseconds stop_timeout = std::chrono::seconds(10)) {
        return Recorder::spawn(backend, Recorder::Options{stop_timeout, nullptr});
    }
    // Arms and waits until the stream is open.
    void arm(const Recorder& recorder, const std::string& device = "") {
        recorder.arm(device);
        // A failed ASSERT inside a void helper only returns from the helper; gtest records the
        // failure and the calling test goes on.
        ASSERT_TRUE(recorder.sync());
    }
    // Starts and waits until the recording runs, so what is fed next is recorded.
    void start(const Recorder& recorder, const std::string& device = "") {
        recorder.start(device);
        ASSERT_TRUE(recorder.sync());
    }
};

// Mono ramp 0, 1, 2, ... so positions in the capture can be told apart.
std::vector<float> ramp(std::size_t n, float first = 0.0f) {
    // iota writes first, first+1, first+2, ..., so every sample's value is its position plus the
    // offset.
    std::vector<float> out(n);
    std::iota(out.begin(), out.end(), first);
    return out;
}

// At 48 kHz the pre-roll holds 38400 samples (0.8 s); resampling by a factor of three to 16 kHz
// leaves 12800. Two seconds are fed so the ring is full and has wrapped.
TEST_F(RecorderTest, PrerollHoldsTheLastPointEightSecondsAt48k) {
    backend->set_default(backend->add_device("Built-in Microphone", 48000, 2));
    Recorder recorder = spawn();
    arm(recorder);
    ASSERT_TRUE(backend->feed_constant(2 * 48000, 0.25f));  // two seconds before the hotkey
    start(recorder);
    auto capture = recorder.stop();
    ASSERT_TRUE(capture) << capture.error().chain();
    EXPECT_EQ(capture->samples.size(), 12800u);  // 38400 samples at 48 kHz, resampled
    EXPECT_EQ(capture->device, "Built-in Microphone");
    // Sample 6400 lies in the middle of the pre-roll, away from the ends where resampling could
    // blend in other values.
    EXPECT_NEAR(capture->samples[6400], 0.25f, 1e-3);
}

// How long a recording ran is measured from its start to its stop whatever the device
// delivered, so a microphone that gives nothing can be told from a short tap.
TEST_F(RecorderTest, CaptureTellsHowLongTheRecordingRan) {
    // Nothing is ever fed to this device: the run time must come from the clock alone.
    backend->set_default(backend->add_device("Silent Mic", 16000, 1));
    auto clock = std::make_shared<util::ManualClock>();
    Recorder recorder = Recorder::spawn(backend, Recorder::Options{std::chrono::seconds(10), clock});
    arm(recorder);
    start(recorder);
    clock->advance(std::chrono::milliseconds(2500));
    auto capture = recorder.stop();
    ASSERT_TRUE(capture) << capture.error().chain();
    EXPECT_TRUE(capture->samples.empty());
    EXPECT_EQ(capture->device, "Silent Mic");
    EXPECT_EQ(capture->recorded_for, std::chrono::milliseconds(2500));

    // The recorder stays armed after stop, so a second start needs no new arm.
    start(recorder);  // the next recording is timed from its own start
    clock->advance(std::chrono::milliseconds(40));
    // 800 samples at 16 kHz are 50 ms of audio, yet recorded_for below is 40 ms: the duration
    // follows the clock, not the sample count.
    ASSERT_TRUE(backend->feed_constant(800, 0.5f));
    capture = recorder.stop();
    ASSERT_TRUE(capture) << capture.error().chain();
    EXPECT_EQ(capture->samples.size(), 800u);
    EXPECT_EQ(capture->recorded_for, std::chrono::milliseconds(40));
}

TEST_F(RecorderTest, PrerollKeepsExactlyTheNewestSamples) {
    // At 16 kHz nothing is resampled, so the capture shows which samples the pre-roll kept.
    backend->set_default(backend->add_device("Mic", 16000, 1));
    // At 16 kHz the pre-roll holds 12800 samples; 20000 are fed, so the ring must drop the oldest
    // 7200.
    Recorder recorder = spawn();
    arm(recorder);
    const std::vector<float> heard = ramp(20000);
    // 28 buffers of 700 and a last one of 400; since 700 does not divide 12800, writes wrap around
    // the ring's end mid-buffer.
    for (std::size_t at = 0; at < heard.size(); at += 700) {  // buffers that straddle the ring's end
        const std::size_t n = std::min<std::size_t>(700, heard.size() - at);
        ASSERT_TRUE(backend->feed(std::span<const float>(heard.data() + at, n)));
    }
    start(recorder);
    ASSERT_TRUE(backend->feed(ramp(100, 20000.0f)));
    auto capture = recorder.stop();
    ASSERT_TRUE(capture);
    ASSERT_EQ(capture->samples.size(), 12800u + 100u);
    // 20000 - 12800 = 7200: the first kept sample is the one with value 7200, and positions 0 to
    // 12799 hold 7200 to 19999.
    EXPECT_EQ(capture->samples.front(), 20000.0f - 12800.0f);
    EXPECT_EQ(capture->samples[12799], 19999.0f);
    // The 100 samples fed after start, valued 20000 to 20099, follow the pre-roll directly.
    EXPECT_EQ(capture->samples.back(), 20099.0f);
}

// The capture says how much of it the pre-roll gave, also after resampling.
TEST_F(RecorderTest, CaptureTellsWhereThePrerollEnds) {
    struct Case {
        std::uint32_t rate;
        std::size_t heard_before, heard_after;
        std::size_t preroll, total;
    };
    // Rows: at 16 kHz, 20000 samples before start fill the 12800-sample pre-roll and 100 follow,
    // 12900 in all; 300 before start stay below capacity, so the pre-roll is just those 300; at 48
    // kHz the 38400-sample pre-roll and 4800 later samples become 12800 and 1600 after resampling,
    // 14400 in all.
    const Case cases[] = {
        {16000, 20000, 100, 12800, 12900},
        {16000, 300, 0, 300, 300},
        {48000, 96000, 4800, 12800, 14400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // A fresh backend per case, so devices and open counts from the previous case do not carry
        // over; the recorder is spawned after it on the new backend.
        backend = std::make_shared<FakeAudioBackend>();
        backend->set_default(backend->add_device("Mic", c.rate, 1));
        Recorder recorder = spawn();
        arm(recorder);
        ASSERT_TRUE(backend->feed_constant(c.heard_before, 0.25f));
        start(recorder);
        if (c.heard_after > 0) {
            ASSERT_TRUE(backend->feed_constant(c.heard_after, 0.0f));
        }
        auto capture = recorder.stop();
        ASSERT_TRUE(capture) << capture.error().chain();
        EXPECT_EQ(capture->samples.size(), c.total);
        EXPECT_EQ(capture->preroll, c.preroll);
    }
}

// Start without a prior arm arms first, so the pre-roll is empty and the first capture has only
// the 300 samples fed afterwards.
TEST_F(RecorderTest, StartRightAfterArmOrStopHasOnlyWhatWasHeardSince) {
    backend->set_default(backend->add_device("Mic", 16000, 1));
    Recorder recorder = spawn();
    start(recorder);  // arms on the way: the pre-roll is empty
    ASSERT_TRUE(backend->feed(ramp(300)));
    auto first = recorder.stop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->samples.size(), 300u);

    // These 50 samples arrive while armed but not recording; the second capture holds exactly
    // them, so stop left none of the first recording's 300 samples in the pre-roll.
    ASSERT_TRUE(backend->feed(ramp(50, 1000.0f)));  // heard between stop and the next start
    start(recorder);
    auto second = recorder.stop();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->samples, ramp(50, 1000.0f));
    // One open for both recordings: stop keeps the stream open and the next start reuses it.
    EXPECT_EQ(backend->opens(), 1);
}

// A stream with a long buffer hands its audio over a buffer at a time, each when it is full:
// when the stop comes, the last words are still in a buffer that has not been delivered. The
// capture must still hold everything heard up to the stop.
TEST_F(RecorderTest, StopWaitsForTheBufferThatHoldsItsLastMoment) {
    using namespace std::chrono_literals;
    constexpr std::uint32_t kRate = 16000;
    // 1600 frames, so each delivered buffer carries 100 ms of audio at 16 kHz.
    constexpr std::size_t kBufferFrames = kRate / 10;
    backend->set_default(backend->add_device("Mic", kRate, 1));
    Recorder recorder = spawn();
    arm(recorder);
    // Buffer k (1, 2, ...) holds the audio of (k-1)*100 ms to k*100 ms, every sample k.
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> unplugged{false};
    // Stands in for a driver that delivers buffer k at t0 + k × 100 ms, every sample set to k,
    // until the test unplugs it.
    std::thread microphone([&] {
        for (int k = 1; !unplugged; ++k) {
            std::this_thread::sleep_until(t0 + k * 100ms);
            backend->feed(std::vector<float>(kBufferFrames, static_cast<float>(k)));
        }
    });
    // Start falls in the middle of buffer 5, which covers 400 to 500 ms.
    std::this_thread::sleep_until(t0 + 450ms);
    start(recorder);
    // Stop falls in the middle of buffer 13, which covers 1200 to 1300 ms and is delivered only at
    // 1300 ms, after the stop.
    std::this_thread::sleep_until(t0 + 1250ms);
    const auto stopped = std::chrono::steady_clock::now();
    auto capture = recorder.stop();
    const auto answered = std::chrono::steady_clock::now();
    unplugged = true;
    microphone.join();
    ASSERT_TRUE(capture) << capture.error().chain();
    ASSERT_FALSE(capture->samples.empty());
    // Heard up to 1.25 s (or later, on a slow machine): buffer 13 arrived after the stop.
    const int heard_until = static_cast<int>((stopped - t0) / 100ms) + 1;
    EXPECT_GE(capture->samples.back(), static_cast<float>(heard_until));
    // Sorted values show that buffers were kept in order with none repeated after an earlier one.
    EXPECT_TRUE(std::is_sorted(capture->samples.begin(), capture->samples.end()));
    // Stop may wait for a late buffer, but never much longer than kMaxWait; the 200 ms leaves room
    // for a slow machine.
    EXPECT_LT(answered - stopped, DeliveryPace::kMaxWait + 200ms);
}

TEST(DeliveryPaceTest, FollowsTheEarliestArrivalsAndWaitsAFewGaps) {
    using namespace std::chrono_literals;
    // A rate of 1000 frames per second, so each 100-frame buffer below is 100 ms of audio.
    DeliveryPace pace(1000);
    const auto t0 = DeliveryPace::Clock::now();
    EXPECT_EQ(pace.frames_heard_by(t0), 0u);
    EXPECT_EQ(pace.patience(), 0ns);  // nothing to go by yet
    // 100-frame buffers (100 ms) delivered when full, one of them 40 ms late.
    for (int k = 1; k <= 10; ++k) pace.delivered(100, t0 + k * 100ms + (k == 5 ? 40ms : 0ms));
    EXPECT_EQ(pace.frames(), 1000u);
    // The estimate follows the on-time arrivals: 1000 frames at 1000 ms, so about 1050 by 1050 ms,
    // unaffected by the late buffer.
    EXPECT_NEAR(static_cast<double>(pace.frames_heard_by(t0 + 1050ms)), 1050.0, 1.0);
    // The late buffer came 140 ms after its predecessor (400 to 540 ms), the largest gap, and 3 ×
    // 140 ms = 420 ms.
    EXPECT_NEAR(static_cast<double>(pace.patience().count()), 420e6, 1e3);  // 3 × the late buffer's gap
    pace.delivered(100, t0 + 3100ms);                                       // the stream stalled for two seconds
    // A 2000 ms gap would give 6000 ms of patience; the wait is capped at kMaxWait.
    EXPECT_EQ(pace.patience(), DeliveryPace::kMaxWait);
}

TEST_F(RecorderTest, StereoIsDownmixedBeforeRecording) {
    backend->set_default(backend->add_device("Mic", 16000, 2));
    Recorder recorder = spawn();
    start(recorder);
    // Frames average their two channels: (1 + 0) / 2 = 0.5, (0.5 + 0.5) / 2 = 0.5, (-1 + 0) / 2 =
    // -0.5; the lone 0.9 has no partner and is dropped.
    ASSERT_TRUE(backend->feed(std::vector<float>{1.0f, 0.0f, 0.5f, 0.5f, -1.0f, 0.0f, 0.9f}));  // trailing half frame
    auto capture = recorder.stop();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->samples, (std::vector<float>{0.5f, 0.5f, -0.5f}));
}

TEST_F(RecorderTest, ArmKeepsOrReplacesTheStreamByRequestedName) {
    const auto builtin = backend->add_device("Built-in", 48000, 1);
    backend->add_device("USB Headset", 44100, 1);
    backend->set_default(builtin);
    Recorder recorder = spawn();

    // Arming twice with the same name keeps the stream: one open.
    arm(recorder, "USB Headset");
    arm(recorder, "USB Headset");
    EXPECT_EQ(backend->opens(), 1);
    EXPECT_EQ(backend->open_device(), "USB Headset");

    // The empty name asks for the default, which is a different request from the open named
    // stream, so that stream is closed and the default opened.
    arm(recorder, "");  // the default, even though a named stream is open
    EXPECT_EQ(backend->opens(), 2);
    EXPECT_EQ(backend->closes(), 1);
    EXPECT_EQ(backend->open_device(), "Built-in");

    // "Built-in" is already the open device, but it was opened as the default rather than by this
    // name, so the request differs and the stream is reopened.
    arm(recorder, "Built-in");  // same device, other request: reopened
    EXPECT_EQ(backend->opens(), 3);
}

TEST_F(RecorderTest, MissingPreferredDeviceFallsBackToTheDefaultAndReportsItsOwnName) {
    FakeAudioBackend::DeviceSpec output_only;
    output_only.name = "USB Mic";  // same name, but no input configuration
    output_only.has_input = false;
    // A device with the requested name exists but has no input, so the lookup must pass over it.
    backend->add_device(output_only);
    backend->set_default(backend->add_device("Built-in", 16000, 1));
    Recorder recorder = spawn();
    start(recorder, "USB Mic");
    EXPECT_EQ(backend->open_device(), "Built-in");
    auto capture = recorder.stop();
    ASSERT_TRUE(capture);
    // The capture names the device that was opened, not the one asked for.
    EXPECT_EQ(capture->device, "Built-in");
}

TEST_F(RecorderTest, UnreadableNameIsCalledDefault) {
    FakeAudioBackend::DeviceSpec nameless;
    nameless.config = {16000, 1, platform::SampleFormat::F32};
    // The spec has a configuration but no name, so the backend cannot report one.
    backend->set_default(backend->add_device(nameless));
    Recorder recorder = spawn();
    start(recorder);
    auto capture = recorder.stop();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->device, "default");
}

TEST_F(RecorderTest, StopErrors) {
    backend->set_default(backend->add_device("Mic", 16000, 1));
    Recorder recorder = spawn();

    // Each state gives its own error: never armed, armed but not recording, a second stop, and a
    // disarm during a recording.
    auto unarmed = recorder.stop();
    ASSERT_FALSE(unarmed);
    EXPECT_EQ(unarmed.error().chain(), "the microphone is closed while dictation is paused");

    arm(recorder);
    auto not_recording = recorder.stop();
    ASSERT_FALSE(not_recording);
    EXPECT_EQ(not_recording.error().chain(), "no active recording");

    start(recorder);
    EXPECT_TRUE(recorder.stop());
    auto twice = recorder.stop();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().chain(), "no active recording");

    start(recorder);
    // Disarm during a recording ends it and closes the stream; the next stop reports the paused
    // microphone, not a missing recording.
    recorder.disarm();
    ASSERT_TRUE(recorder.sync());
    EXPECT_FALSE(backend->is_open());
    auto after_disarm = recorder.stop();
    ASSERT_FALSE(after_disarm);
    EXPECT_EQ(after_disarm.error().chain(), "the microphone is closed while dictation is paused");
}

TEST_F(RecorderTest, DevicesThatCannotOpenLeaveTheMicrophoneUnarmed) {
    struct Case {
        const char* what;
        FakeAudioBackend::DeviceSpec spec;
        bool is_default;
        const char* said;  // what a dictation is told: why the opening failed, in words to act on
    };
    // Devices whose configuration reads but reports zero sample rate or zero channels, which
    // cannot record.
    FakeAudioBackend::DeviceSpec zero_rate{"Zero Hz", {0, 1, platform::SampleFormat::F32}};
    FakeAudioBackend::DeviceSpec zero_channels{"No channels", {48000, 0, platform::SampleFormat::F32}};
    FakeAudioBackend::DeviceSpec bad_config{"Bad config"};
    bad_config.config_fails = true;
    FakeAudioBackend::DeviceSpec bad_stream{"Bad stream"};
    bad_stream.open_fails = true;
    const Case cases[] = {
        {"no default device", {"Elsewhere"}, false, "no microphone found — is the sound server running?"},
        {"0 Hz", zero_rate, true, "input device \"Zero Hz\" reports 0 Hz and 1 channels; it cannot record"},
        {"0 channels", zero_channels, true,
         "input device \"No channels\" reports 48000 Hz and 0 channels; it cannot record"},
        {"default configuration fails", bad_config, true, ""},
        {"stream cannot be built", bad_stream, true,
         "the microphone \"Bad stream\" cannot be opened — is the sound server running?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend = std::make_shared<FakeAudioBackend>();
        // Without is_default the only device is not the default, so no microphone is found.
        const auto index = backend->add_device(c.spec);
        if (c.is_default) backend->set_default(index);
        Recorder recorder = spawn();
        start(recorder);
        EXPECT_FALSE(backend->is_open());
        auto capture = recorder.stop();
        ASSERT_FALSE(capture);
        // The stop error and the recorder's stored problem are the same text, so what a dictation
        // is told matches what is reported elsewhere.
        EXPECT_EQ(capture.error().chain(), recorder.microphone_problem());
        // An empty expected text means only that some problem must be reported; the failing
        // configuration's wording is not pinned.
        if (*c.said != '\0') {
            EXPECT_TRUE(capture.error().chain().starts_with(c.said)) << capture.error().chain();
        } else {
            EXPECT_FALSE(recorder.microphone_problem().empty());
        }
        // Released on purpose (a pause), the microphone has no problem to report.
        recorder.disarm();
        ASSERT_TRUE(recorder.sync());
        EXPECT_EQ(recorder.microphone_problem(), "");
    }
}

TEST_F(RecorderTest, AStreamErrorMakesTheNextArmReopen) {
    backend->set_default(backend->add_device("Mic", 16000, 1));
    Recorder recorder = spawn();
    arm(recorder);
    // The error marks the open stream dead although it keeps its name.
    ASSERT_TRUE(backend->raise_error("device lost"));
    arm(recorder);  // same name, but the old stream is dead
    EXPECT_EQ(backend->opens(), 2);
    EXPECT_EQ(backend->closes(), 1);
    // The reopened stream is healthy, so a third arm keeps it: opens stays at 2.
    arm(recorder);
    EXPECT_EQ(backend->opens(), 2);
}

TEST_F(RecorderTest, LevelWhileRecordingOnly) {
    backend->set_default(backend->add_device("Mic", 48000, 1));
    Recorder recorder = spawn();
    arm(recorder);
    // A full-scale buffer while only armed leaves the level at 0: the meter only runs during a
    // recording.
    ASSERT_TRUE(backend->feed_constant(512, 1.0f));
    EXPECT_EQ(recorder.level(), 0.0f);

    start(recorder);
    struct Case {
        const char* what;
        std::vector<float> buffer;
        float level;
    };
    std::vector<float> square(512);
    // A square wave of period 16 samples (8 high, 8 low); its RMS is 1.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 == 0 ? 1.0f : -1.0f;
    const Case cases[] = {
        {"full-scale square wave", square, 1.0f},
        {"RMS 0.1", std::vector<float>(512, 0.1f), 0.4f},
        {"RMS 0.1 of alternating sign", {0.1f, -0.1f, 0.1f, -0.1f}, 0.4f},
        {"silence", std::vector<float>(512, 0.0f), 0.0f},
        {"no complete frame", {}, 0.0f},
    };
    // Equal RMS gives the same level whatever the signs, and silence or a buffer with no frame
    // gives 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Feeding a 0.05 sample first means each case's expected level can only come from its own
        // buffer, not be left over from the case before; the empty buffer still resets the level
        // to 0.
        ASSERT_TRUE(backend->feed_constant(1, 0.05f));  // a different level first
        ASSERT_TRUE(backend->feed(c.buffer));
        EXPECT_NEAR(recorder.level(), c.level, 1e-6);
    }
    ASSERT_TRUE(recorder.stop());
    // Stop resets the level to 0.
    EXPECT_EQ(recorder.level(), 0.0f);
}

TEST_F(RecorderTest, LiveFeedTakesEveryThirdSampleAt48kAndEmptiesAtStart) {
    backend->set_default(backend->add_device("Mic", 48000, 1));
    Recorder recorder = spawn();
    arm(recorder);
    // Samples heard while only armed never reach the live feed.
    ASSERT_TRUE(backend->feed(ramp(3000)));
    EXPECT_TRUE(recorder.take_live_feed().empty());  // nothing while only armed

    start(recorder);
    ASSERT_TRUE(backend->feed(ramp(10)));
    ASSERT_TRUE(backend->feed(ramp(3000, 10.0f)));
    auto feed = recorder.take_live_feed();
    // A 10-sample buffer yields positions 0, 3, 6 and 9 (four values); the next 3000-sample buffer
    // starts again at its own position 0 and yields 1000.
    ASSERT_EQ(feed.size(), 4u + 1000u);  // position restarts at 0 for every buffer
    EXPECT_EQ(feed[0], 0.0f);
    EXPECT_EQ(feed[3], 9.0f);
    EXPECT_EQ(feed[4], 10.0f);
    // Values 10 then 13: had the position carried over from the 10-sample buffer, the next taken
    // value would have been 12.
    EXPECT_EQ(feed[5], 13.0f);
    EXPECT_TRUE(recorder.take_live_feed().empty());  // drained

    ASSERT_TRUE(backend->feed(ramp(30)));
    ASSERT_TRUE(recorder.stop());
    start(recorder);
    // The 30 samples fed during the previous recording are gone once a new start begins.
    EXPECT_TRUE(recorder.take_live_feed().empty());  // emptied by the new start
}

TEST_F(RecorderTest, StopGivesUpAfterItsTimeout) {
    backend->set_default(backend->add_device("Mic", 16000, 1));
    Recorder recorder = spawn(std::chrono::milliseconds(20));
    // Opens now block inside the fake, as if the driver hung.
    backend->hold_opens(true);
    // No sync here: it would wait on the hung capture thread.
    recorder.arm("");  // the capture thread now hangs in the driver
    auto capture = recorder.stop();
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().chain(), "audio thread did not answer");
    backend->hold_opens(false);
    // Releasing the hold lets the capture thread finish its open before the fixture is torn down.
    EXPECT_TRUE(backend->wait_for_opens(1));
}

TEST_F(RecorderTest, LogLines) {
    testing::LogCapture log;
    const char* target = "corvane_lib::audio";
    // Quotes in the device name show that the log escapes them.
    backend->set_default(backend->add_device("Built-in \"Mic\"", 44100, 2));
    Recorder recorder = spawn();

    // The preferred device does not exist, so a warning is logged and the default is armed.
    arm(recorder, "USB Mic");
    EXPECT_TRUE(log.has("WARN", target, "preferred input device \"USB Mic\" not found; using system default"));
    EXPECT_TRUE(log.has("INFO", target, "mic armed: \"Built-in \\\"Mic\\\"\" (44100 Hz, 2 ch, F32)"));

    ASSERT_TRUE(backend->raise_error("device unplugged"));
    EXPECT_TRUE(log.has("ERROR", target, "audio stream error: device unplugged"));

    recorder.disarm();
    ASSERT_TRUE(recorder.sync());
    EXPECT_TRUE(log.has("INFO", target, "mic disarmed (released)"));
    // With nothing open the second disarm releases nothing and logs no second line.
    recorder.disarm();  // nothing to release: no second line
    ASSERT_TRUE(recorder.sync());
    EXPECT_EQ(log.count_containing("mic disarmed"), 1u);

    // Removing the default makes the next arm fail to find a microphone.
    backend->set_default(std::nullopt);
    arm(recorder);
    EXPECT_TRUE(log.has("ERROR", target, "cannot open microphone: no microphone found — is the sound server running?"));
    EXPECT_EQ(recorder.microphone_problem(), "no microphone found — is the sound server running?");
    // Index 0 is the only device added, so the default is back and the next arm succeeds and
    // clears the problem.
    backend->set_default(0);
    arm(recorder);
    EXPECT_EQ(recorder.microphone_problem(), "") << "forgotten once the microphone opens";
}

TEST(InputDevices, ListsInputNamesWithoutAdjacentDuplicates) {
    struct Case {
        const char* what;
        std::vector<FakeAudioBackend::DeviceSpec> devices;
        bool enumeration_fails;
        std::vector<std::string> expected;
    };
    auto in = [](const char* name) { return FakeAudioBackend::DeviceSpec{name}; };
    FakeAudioBackend::DeviceSpec speaker{"Speakers"};
    speaker.has_input = false;
    FakeAudioBackend::DeviceSpec nameless{};
    // The third row shows that outputs and nameless devices are dropped before duplicates
    // collapse: the two "A" entries become adjacent and give one "A".
    const Case cases[] = {
        {"adjacent duplicates collapse", {in("A"), in("A"), in("B")}, false, {"A", "B"}},
        {"separated duplicates stay", {in("A"), in("B"), in("A")}, false, {"A", "B", "A"}},
        {"outputs and unreadable names are skipped", {speaker, in("A"), nameless, in("A")}, false, {"A"}},
        {"enumeration failure", {in("A")}, true, {}},
        {"no devices", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fake per case; input_devices takes the backend by reference here, with no
        // recorder involved.
        FakeAudioBackend backend;
        for (const auto& d : c.devices) backend.add_device(d);
        backend.fail_enumeration(c.enumeration_fails);
        EXPECT_EQ(input_devices(backend), c.expected);
    }
}

TEST(ProcessRecorder, IsCreatedOnceOnFirstUse) {
    // The process-wide recorder must not exist yet, so no earlier test in this process may have
    // created it.
    EXPECT_EQ(recorder(), nullptr);
    auto backend = std::make_shared<FakeAudioBackend>();
    backend->set_default(backend->add_device("Mic", 16000, 1));
    const Recorder& first = *init_recorder(backend).value();
    // The second call returns the existing recorder and ignores the new backend it was given.
    const Recorder& second = *init_recorder(std::make_shared<FakeAudioBackend>()).value();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(recorder(), &first);
    first.arm("");
    ASSERT_TRUE(first.sync());
    // Arming opens a stream on the first backend, confirming that the second backend was never
    // used.
    EXPECT_TRUE(backend->is_open());  // the first backend is the one in use
}

TEST(Preroll, LengthFollowsTheDeviceRate) {
    // 0.8 s of samples at each rate: 48000 × 0.8 = 38400, 44100 × 0.8 = 35280, 16000 × 0.8 =
    // 12800.
    EXPECT_EQ(preroll_samples(48000), 38400u);
    EXPECT_EQ(preroll_samples(44100), 35280u);
    EXPECT_EQ(preroll_samples(16000), 12800u);
}

}  // namespace
}  // namespace corvane::audio

namespace corvane::audio {
namespace {

TEST(AudioCallback, NeverAllocatesAndKeepsTheLiveFeedBounded) {
    constexpr std::uint32_t kRate = 48000;
    constexpr std::uint16_t kChannels = 2;
    // The state the capture thread and the audio callback share, sized for the 48 kHz pre-roll;
    // the handler is driven directly with no recorder or backend.
    auto state = std::make_shared<util::Guarded<Shared>>(Shared(preroll_samples(kRate), kRate));
    auto live_feed = make_live_feed();
    auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
    InputHandler handler(state, live_feed, level, kRate, kChannels);
    // 512 stereo frames of 0.25 per callback.
    const std::vector<float> buffer(512 * kChannels, 0.25f);

    for (bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "recording" : "armed");
        (*state->lock())->recording = recording;
        std::size_t allocations = 0;
        // 60 s of audio, with the capture thread's refills in between as it does them (every 250 ms).
        for (int i = 0; i < 5625; ++i) {
            // Every 23 buffers is 23 × 512 / 48000 ≈ 0.245 s, close to the capture thread's 250 ms
            // refills.
            if (i % 23 == 0) {
                auto guard = state->lock();
                // The fresh blocks are allocated while counting is off; spares_missing says how
                // many spares the callback used since the last refill, and refill hands it that
                // many back.
                std::vector<std::vector<float>> fresh = fresh_blocks((*guard)->samples.spares_missing());
                (*guard)->samples.refill(fresh);
            }
            t_allocations = 0;
            // Counting covers only the callback, so any allocation the callback makes is counted.
            t_count_allocations = true;
            handler.on_input_data(buffer);
            t_count_allocations = false;
            allocations += t_allocations;
        }
        EXPECT_EQ(allocations, 0u);
    }
    // One sample per stereo frame for the recording pass only: the armed pass added nothing to the
    // recorded blocks.
    EXPECT_EQ((*state->lock())->samples.size(), 5625u * 512u);    // every recorded frame kept
    // After 60 s of recording the live feed holds exactly its capacity, so the newest samples
    // replaced the oldest instead of growing it.
    EXPECT_EQ((*live_feed->lock())->size(), LIVE_FEED_CAPACITY);  // the newest 10 s, no more
}

TEST(SampleBlocksTest, TakenBlocksJoinInOrderAndTheSparesStay) {
    SampleBlocks blocks;
    std::vector<std::vector<float>> fresh = fresh_blocks(SampleBlocks::kSpares);
    blocks.refill(fresh);
    // Two full blocks and 7 samples more, so the data spans three blocks; the first append of 5
    // checks that a later append continues the same block.
    const std::vector<float> data = ramp(SampleBlocks::kBlock * 2 + 7);
    blocks.append(data.data(), 5);
    blocks.append(data.data() + 5, data.size() - 5);
    // take_blocks moves the filled blocks out and leaves the original empty but still holding its
    // unused spares.
    SampleBlocks taken = blocks.take_blocks();
    EXPECT_EQ(blocks.size(), 0u);
    EXPECT_EQ(taken.join(), data);
    // Two full blocks and one partial one came from the spares, so three must be refilled.
    EXPECT_EQ(blocks.spares_missing(), 3u);  // three blocks were used, one spare is left
}

}  // namespace
}  // namespace corvane::audio
