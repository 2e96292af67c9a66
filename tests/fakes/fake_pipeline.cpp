/*
 * Implements the pipeline fakes, each guarding its scripted answers and recorded calls with its
 * own mutex so tests can drive and inspect them from other threads. Latch is the shared gate:
 * detectors and the speech engine open and wait on Latches so a test can tell when a call has
 * started and decide when it may finish. EventLog and FakeEmitter notify on every record so waits
 * wake as soon as a match arrives.
 */
#include "fakes/fake_pipeline.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "util/json.h"
#include "util/thread.h"

namespace corvane::testing {

void Latch::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

bool Latch::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, timeout, [&] { return open_; });
}

bool Latch::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::chrono::steady_clock::time_point YieldingClock::now() const {
    // Time starts at the steady clock's epoch and moves only through sleep_for.
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
}

void YieldingClock::sleep_for(Duration duration) {
    nanos_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
    sleeps_.fetch_add(1);
    // Yielding lets the threads a polling loop waits on make progress, since the sleep itself
    // returns at once.
    std::this_thread::yield();
}

pipeline::EventSink EventLog::sink() {
    return [this](const pipeline::Event& event) {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(events::kind_name(event.kind)), events::page_payload(event));
        }
        changed_.notify_all();
    };
}

std::vector<EventLog::Event> EventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Callers must hold mutex_; a missing payload matches any payload of the kind.
std::size_t EventLog::count_locked(const std::string& kind, const std::optional<std::string>& payload) const {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
        return e.first == kind && (!payload || e.second == *payload);
    }));
}

bool EventLog::wait_for(const std::string& kind, std::optional<std::string> payload, std::size_t count,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(kind, payload) >= count; });
}

std::size_t EventLog::count(const std::string& kind, std::optional<std::string> payload) const {
    std::lock_guard lock(mutex_);
    return count_locked(kind, payload);
}

void EventLog::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// For example, the name idle gives the kind state and the payload "idle" with its quotation marks.
EventLog::Event state_event(const char* name) { return {"state", std::string("\"") + name + "\""}; }

util::Result<inject::Delivery> FakeDelivery::inject_text(const std::string& text, bool) {
    std::lock_guard lock(mutex_);
    // A set injection error fails every call and nothing is recorded; the keystrokes flag is
    // ignored and success is always reported as Inserted.
    if (injection_error_) return util::Error(*injection_error_);
    injected_.push_back(text);
    return inject::Delivery::Inserted;
}

util::Result<std::string> FakeDelivery::read_selection() {
    std::lock_guard lock(mutex_);
    return selection_;
}

void FakeDelivery::set_selection(util::Result<std::string> selection) {
    std::lock_guard lock(mutex_);
    selection_ = std::move(selection);
}

void FakeDelivery::fail_injection(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    injection_error_ = std::move(error);
}

std::vector<std::string> FakeDelivery::injected() const {
    std::lock_guard lock(mutex_);
    return injected_;
}

std::optional<std::string> FakeFrontmostApp::frontmost_app_id() {
    std::lock_guard lock(mutex_);
    ++queries_;
    // ids_ is never empty: it starts with one nullopt and script refills an empty list the same
    // way. For example, scripting a then b answers a, then b, then b for every later query.
    std::optional<std::string> id = ids_.front();
    if (ids_.size() > 1) ids_.pop_front();
    return id;
}

void FakeFrontmostApp::script(std::vector<std::optional<std::string>> ids) {
    std::lock_guard lock(mutex_);
    ids_.assign(ids.begin(), ids.end());
    if (ids_.empty()) ids_.push_back(std::nullopt);
}

int FakeFrontmostApp::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

util::Result<std::optional<std::vector<float>>> FakeTrimmer::trim(std::span<const float> samples) {
    {
        std::lock_guard lock(mutex_);
        if (error_) return util::Error(*error_);
    }
    // The threshold is read once per call, and a sample counts as loud only when its magnitude is
    // strictly above it.
    const float limit = threshold.load();
    auto loud = [&](float s) { return std::fabs(s) > limit; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end()) return std::optional<std::vector<float>>{};
    // base() of the reverse iterator points one past the last loud sample, so the kept range
    // includes it. For example, samples 0, 0.5, 0, 0.2, 0 at the default 0.01 keep 0.5, 0, 0.2,
    // quiet samples between loud ones included.
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return std::optional<std::vector<float>>(std::vector<float>(first, last));
}

void FakeTrimmer::fail(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

namespace {
class ScriptedDetector final : public pipeline::EndOfSpeechDetector {
public:
    explicit ScriptedDetector(FakeEndOfSpeech::Slot& slot) : slot_(slot) {}
    ~ScriptedDetector() override { slot_.destroyed.open(); }
    util::Result<bool> push(std::span<const float>) override {
        if (slot_.held.load()) {
            slot_.entered.open();
            // held is never cleared, so every push after hold waits here, but once released is
            // open each wait returns at once; after 30 seconds the push goes on unreleased.
            slot_.released.wait(std::chrono::seconds(30));
        }
        return slot_.ended.load();
    }

private:
    FakeEndOfSpeech::Slot& slot_;
};
}  // namespace

FakeEndOfSpeech::Slot& FakeEndOfSpeech::slot(std::size_t n) {
    std::lock_guard lock(mutex_);
    while (slots_.size() <= n) slots_.emplace_back();
    return slots_[n];
}

std::function<util::Result<std::unique_ptr<pipeline::EndOfSpeechDetector>>()> FakeEndOfSpeech::factory() {
    return [this]() -> util::Result<std::unique_ptr<pipeline::EndOfSpeechDetector>> {
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex_);
            if (fail_) return util::Error("model session unavailable");
            // Numbers come from the creation count taken under the lock; slot(n) is called only
            // after the lock is released because it locks the same non-recursive mutex.
            n = created_++;
        }
        return std::unique_ptr<pipeline::EndOfSpeechDetector>(std::make_unique<ScriptedDetector>(slot(n)));
    };
}

void FakeEndOfSpeech::end(std::size_t n) { slot(n).ended.store(true); }
void FakeEndOfSpeech::hold(std::size_t n) { slot(n).held.store(true); }
void FakeEndOfSpeech::release(std::size_t n) { slot(n).released.open(); }
bool FakeEndOfSpeech::wait_entered(std::size_t n, std::chrono::milliseconds timeout) {
    return slot(n).entered.wait(timeout);
}
bool FakeEndOfSpeech::wait_destroyed(std::size_t n, std::chrono::milliseconds timeout) {
    return slot(n).destroyed.wait(timeout);
}
void FakeEndOfSpeech::release_all() {
    std::lock_guard lock(mutex_);
    // Opens the latch of each slot made so far; a slot made afterwards starts closed.
    for (auto& slot : slots_) slot.released.open();
}
void FakeEndOfSpeech::fail_creation(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
}
std::size_t FakeEndOfSpeech::created() const {
    std::lock_guard lock(mutex_);
    return created_;
}

util::Result<asr::Transcript> FakeAsrEngine::transcribe(std::span<const float> samples, const std::string& language,
                                                        const std::string& initial_prompt, bool translate) {
    {
        std::lock_guard lock(*script_.calls_mutex);
        // The call list and its mutex are shared pointers, so every engine built from copies of
        // one Script records into the same list.
        script_.calls->push_back(Call{samples.size(), language, initial_prompt, translate});
    }
    // Order: record the call, signal entered, wait up to 30 seconds at the gate, run work, then
    // throw or return the scripted result.
    if (script_.entered) script_.entered->open();
    if (script_.gate) script_.gate->wait(std::chrono::seconds(30));
    if (script_.work) script_.work();
    if (script_.throws) throw util::ProgrammingError("engine invariant broken");
    return script_.result;
}

void FakeEmitter::emit(std::string_view event, const util::Json& payload) {
    {
        std::lock_guard lock(mutex_);
        // String payloads are kept as their text; any other JSON is kept in its dumped form.
        events_.emplace_back(std::string(event), payload.is_string() ? payload.get<std::string>() : payload.dump());
    }
    changed_.notify_all();
}

std::vector<std::pair<std::string, std::string>> FakeEmitter::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool FakeEmitter::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

}  // namespace corvane::testing
