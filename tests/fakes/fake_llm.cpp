/*
 * Records each completion request, optionally blocks it while held, and answers it through the
 * stored reply function. complete appends a Call under the mutex and waits until hold is lifted.
 * It then runs the reply outside the lock, marks the call finished and notifies wait_finished.
 */
#include "fakes/fake_llm.h"

namespace corvane::testing {

FakeLlm::Reply FakeLlm::answer(std::string text) {
    return [text = std::move(text)](const Call&) -> util::Result<llm::Completion> {
        return llm::Completion{text, llm::StopReason::EndOfGeneration};
    };
}

FakeLlm::FakeLlm(util::Result<std::string> text, std::string name)
    : reply_([text = std::move(text)](const Call&) -> util::Result<llm::Completion> {
          if (!text) return text.error();
          return llm::Completion{text.value(), llm::StopReason::EndOfGeneration};
      }),
      name_(std::move(name)) {}

util::Result<llm::Completion> FakeLlm::complete(const std::string& system, const std::string& user,
                                                std::uint32_t max_tokens, std::stop_token abandoned) {
    Call call{system, user, max_tokens, abandoned.stop_requested(), false};
    std::size_t index = 0;
    {
        std::unique_lock lock(mutex_);
        // The position is kept rather than a reference because other requests may append to calls_
        // and reallocate it before this one finishes.
        index = calls_.size();
        calls_.push_back(call);
        changed_.wait(lock, [&] { return !held_; });
    }
    // The reply runs without the lock, so concurrent requests can be answered at the same time and
    // calls() stays readable meanwhile.
    auto result = reply_(call);
    {
        std::lock_guard lock(mutex_);
        // Reading the stop token again after the reply records whether the caller gave up while
        // the request was running.
        calls_[index].abandoned_at_end = abandoned.stop_requested();
        ++finished_;
    }
    changed_.notify_all();
    return result;
}

void FakeLlm::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeLlm::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

void FakeLlm::wait_finished(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ >= n; });
}

std::vector<FakeLlm::Call> FakeLlm::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeLlm::systems() const {
    std::vector<std::string> out;
    for (const Call& call : calls()) out.push_back(call.system);
    return out;
}

}  // namespace corvane::testing
