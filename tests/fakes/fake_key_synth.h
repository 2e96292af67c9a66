#pragma once

#include "platform/key_synth.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// Records every synthesised key as a line of a shared journal ("down:Command", "up:Shift",
// "click:Return", "click:v", "type:<text>", "create"), with the thread that posted it. Each
// action kind can be made to fail; creation can fail.
class FakeKeySynth {
public:
    struct Entry {
        std::string action;
        std::thread::id thread;
    };

    platform::KeySynthFactory factory();

    std::vector<std::string> actions() const;  // without "create"
    std::vector<Entry> entries() const;
    // The text typed by all "type:" actions, with "\n" for every Return click.
    std::string typed() const;

    void fail_creation(std::optional<std::string> error);
    // Fails every action whose journal line starts with `prefix` ("click:v", "type:", "down:").
    void fail_action(std::string prefix, std::string error);
    // Called with each journal line just before it is recorded (e.g. to copy a selection
    // when the copy chord is clicked).
    void on_action(std::function<void(const std::string&)> hook);

private:
    friend class RecordingSynth;
    util::Result<void> record(std::string action);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::optional<std::string> creation_error_;
    std::vector<std::pair<std::string, std::string>> failures_;
    std::function<void(const std::string&)> hook_;
};

}  // namespace corvane::testing
