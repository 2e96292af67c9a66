/*
 * Journals synthesised keys: factory() hands out RecordingSynth objects that turn each key call
 * into a text line and pass it to record(), which runs the test's hook, appends the line with the
 * calling thread, and fails it if a registered prefix matches. Synths and the factory keep a
 * reference to this object, so it must outlive them.
 */
#include "fakes/fake_key_synth.h"

#include "util/text.h"

#include <thread>

namespace corvane::testing {

namespace {
std::string key_name(platform::NamedKey key) {
    switch (key) {
        case platform::NamedKey::Command:
            return "Command";
        case platform::NamedKey::Shift:
            return "Shift";
        case platform::NamedKey::Return:
            return "Return";
    }
    // Reached only for values outside the three listed keys, which journal as "?".
    return "?";
}
}  // namespace

class RecordingSynth final : public platform::KeySynth {
public:
    explicit RecordingSynth(FakeKeySynth& owner) : owner_(owner) {}
    util::Result<void> press(platform::NamedKey key) override { return owner_.record("down:" + key_name(key)); }
    util::Result<void> release(platform::NamedKey key) override { return owner_.record("up:" + key_name(key)); }
    util::Result<void> click(platform::NamedKey key) override { return owner_.record("click:" + key_name(key)); }
    util::Result<void> click_character(char32_t character) override {
        std::string text;
        util::append_utf8(text, character);
        return owner_.record("click:" + text);
    }
    util::Result<void> type_text(std::string_view utf8) override { return owner_.record("type:" + std::string(utf8)); }

private:
    FakeKeySynth& owner_;
};

platform::KeySynthFactory FakeKeySynth::factory() {
    return [this]() -> util::Result<std::unique_ptr<platform::KeySynth>> {
        std::lock_guard lock(mutex_);
        // Creation is journaled even when it then fails, so entries() shows every attempt.
        entries_.push_back({"create", std::this_thread::get_id()});
        if (creation_error_) return util::Error(*creation_error_);
        return std::unique_ptr<platform::KeySynth>(std::make_unique<RecordingSynth>(*this));
    };
}

util::Result<void> FakeKeySynth::record(std::string action) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    // The hook runs without the lock, so it may call back into this object, and it sees the line
    // before it is journaled.
    if (hook) hook(action);
    std::lock_guard lock(mutex_);
    entries_.push_back({action, std::this_thread::get_id()});
    // The line is journaled even when it fails; the first matching prefix in registration order
    // supplies the error.
    for (const auto& [prefix, error] : failures_) {
        if (action.starts_with(prefix)) return util::Error(error);
    }
    return util::ok();
}

std::vector<std::string> FakeKeySynth::actions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
        // "create" lines are dropped here so actions() shows only key events; entries() keeps
        // them.
        if (entry.action != "create") out.push_back(entry.action);
    }
    return out;
}

std::vector<FakeKeySynth::Entry> FakeKeySynth::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::string FakeKeySynth::typed() const {
    std::string out;
    for (const auto& action : actions()) {
        if (action.starts_with("type:")) out += action.substr(5);
        // Example: "type:hi", "click:Return", "type:yo" yield "hi\nyo".
        if (action == "click:Return") out += "\n";
    }
    return out;
}

void FakeKeySynth::fail_creation(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    creation_error_ = std::move(error);
}

void FakeKeySynth::fail_action(std::string prefix, std::string error) {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(std::move(prefix), std::move(error));
}

void FakeKeySynth::on_action(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

}  // namespace corvane::testing
