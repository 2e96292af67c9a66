#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "llm/llm.h"

namespace corvane::testing {

// The scripted language-model backend of every test. Each request is recorded; the answer comes
// from `reply` (or is the fixed text or error given).
// While held, requests block inside `complete` until `release()`, which lets tests play a model
// slower than its caller's time limit without sleeping.
class FakeLlm : public llm::LlmBackend {
public:
    struct Call {
        std::string system;
        std::string user;
        std::uint32_t max_tokens = 0;
        bool abandoned_at_start = false;  // the caller had given up before the request ran
        bool abandoned_at_end = false;    // ... by the time it finished
    };
    using Reply = std::function<util::Result<llm::Completion>(const Call&)>;

    explicit FakeLlm(Reply reply = answer(""), std::string name = "fake-llm")
        : reply_(std::move(reply)), name_(std::move(name)) {}
    // Answers every request with `text`, or fails with its error.
    explicit FakeLlm(util::Result<std::string> text, std::string name = "fake-llm");

    // A reply that always completes with `text`, stopped at an end-of-generation token.
    static Reply answer(std::string text);

    std::string name() const override { return name_; }
    bool healthy() const override { return healthy_; }
    util::Result<llm::Completion> complete(const std::string& system, const std::string& user, std::uint32_t max_tokens,
                                           std::stop_token abandoned) override;

    void set_healthy(bool healthy) { healthy_ = healthy; }
    void hold();
    void release();
    // Blocks until `n` requests have finished (returned from `complete`).
    void wait_finished(std::size_t n);
    std::vector<Call> calls() const;
    // The system prompts of the requests, in order.
    std::vector<std::string> systems() const;

private:
    Reply reply_;
    std::string name_;
    bool healthy_ = true;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::size_t finished_ = 0;
    std::vector<Call> calls_;
};

}  // namespace corvane::testing
