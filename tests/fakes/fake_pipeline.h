#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asr/asr.h"
#include "engines.h"
#include "events.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_llm.h"
#include "llm/llm.h"
#include "pipeline.h"
#include "util/clock.h"

// Fakes of what the pipeline and the engine loaders reach outside themselves.
namespace corvane::testing {

// A gate that threads wait at until the test opens it.
class Latch {
public:
    void open();
    // Waits until opened; false when the timeout passed first.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool is_open() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool open_ = false;
};

// A clock whose sleeps advance its time at once and yield the processor, so polling loops run
// without real waits and without recording every sleep.
class YieldingClock final : public util::Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    void sleep_for(Duration duration) override;
    std::int64_t sleeps() const { return sleeps_.load(); }

private:
    std::atomic<std::int64_t> nanos_{0};
    std::atomic<std::int64_t> sleeps_{0};
};

// Records every (kind, payload) report and lets the test wait for one.
class EventLog {
public:
    using Event = std::pair<std::string, std::string>;

    pipeline::EventSink sink();
    std::vector<Event> events() const;
    // Waits until `count` events of this kind (and payload, if given) were reported.
    bool wait_for(const std::string& kind, std::optional<std::string> payload = std::nullopt, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::size_t count(const std::string& kind, std::optional<std::string> payload = std::nullopt) const;
    void clear();

private:
    std::size_t count_locked(const std::string& kind, const std::optional<std::string>& payload) const;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

// "state" with a state's name, in quotation marks, as the pipeline reports it.
EventLog::Event state_event(const char* name);

class FakeDelivery final : public inject::TextDelivery {
public:
    util::Result<inject::Delivery> inject_text(const std::string& text, bool keystrokes) override;
    util::Result<std::string> read_selection() override;

    void set_selection(util::Result<std::string> selection);
    void fail_injection(std::optional<std::string> error);
    std::vector<std::string> injected() const;

private:
    mutable std::mutex mutex_;
    util::Result<std::string> selection_ = std::string();
    std::optional<std::string> injection_error_;
    std::vector<std::string> injected_;
};

// Answers each query with the next scripted id; the last one repeats.
class FakeFrontmostApp final : public FakeDesktop {
public:
    std::optional<std::string> frontmost_app_id() override;
    void script(std::vector<std::optional<std::string>> ids);
    int queries() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::string>> ids_{std::nullopt};
    int queries_ = 0;
};

// Keeps everything louder than `threshold` as speech; no speech when nothing is.
class FakeTrimmer final : public pipeline::SpeechTrimmer {
public:
    util::Result<std::optional<std::vector<float>>> trim(std::span<const float> samples) override;
    void fail(std::optional<std::string> error);
    std::atomic<float> threshold{0.01f};

private:
    std::mutex mutex_;
    std::optional<std::string> error_;
};

// End-of-speech detectors whose answers the test decides. Each detector is numbered in creation
// order; `end(n)` makes detector n report the end at its next push; `hold(n)` makes its next
// push wait at a latch (signalling `entered(n)` first).
class FakeEndOfSpeech {
public:
    std::function<util::Result<std::unique_ptr<pipeline::EndOfSpeechDetector>>()> factory();
    void end(std::size_t n);
    void hold(std::size_t n);
    void release(std::size_t n);
    bool wait_entered(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_destroyed(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void fail_creation(bool fail);
    std::size_t created() const;
    // Releases every held detector.
    void release_all();

    struct Slot {
        std::atomic<bool> ended{false};
        std::atomic<bool> held{false};
        Latch entered;
        Latch released;
        Latch destroyed;
    };

private:
    Slot& slot(std::size_t n);
    mutable std::mutex mutex_;
    std::deque<Slot> slots_;
    std::size_t created_ = 0;
    bool fail_ = false;
};

// A speech engine that returns a scripted transcript and records what it was asked.
class FakeAsrEngine final : public asr::AsrEngine {
public:
    struct Call {
        std::size_t samples;
        std::string language;
        std::string prompt;
        bool translate;
    };
    struct Script {
        std::string id = "whisper";
        util::Result<asr::Transcript> result = asr::Transcript{"hello world", "en", 1.0};
        std::shared_ptr<Latch> gate;       // when set, transcribe waits for it
        std::shared_ptr<Latch> entered;    // opened when transcribe starts
        std::shared_ptr<Latch> destroyed;  // opened when the engine is destroyed
        std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
        std::shared_ptr<std::mutex> calls_mutex = std::make_shared<std::mutex>();
        int tag = 0;
        bool throws = false;         // a broken invariant inside the engine
        std::function<void()> work;  // when set, runs inside transcribe (e.g. to let time pass)
    };

    explicit FakeAsrEngine(Script script) : script_(std::move(script)) {}
    ~FakeAsrEngine() override {
        if (script_.destroyed) script_.destroyed->open();
    }
    std::string_view id() const override { return script_.id; }
    util::Result<asr::Transcript> transcribe(std::span<const float> samples, const std::string& language,
                                             const std::string& initial_prompt, bool translate) override;
    int tag() const { return script_.tag; }

private:
    Script script_;
};

// Records the engine loaders' events.
class FakeEmitter final : public events::Emitter {
public:
    void emit(std::string_view event, const util::Json& payload) override;
    std::vector<std::pair<std::string, std::string>> events() const;  // (event, payload as a string)
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace corvane::testing
