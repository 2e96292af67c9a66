#include "fakes/fake_llm.h"

namespace corvane::fakes {

FakeLlm::Reply FakeLlm::answer(std::string text) {
    return [text = std::move(text)](const Call&) -> util::Result<llm::Completion> {
        return llm::Completion{text, llm::StopReason::EndOfGeneration};
    };
}

util::Result<llm::Completion> FakeLlm::complete(const std::string& system, const std::string& user,
                                                std::uint32_t max_tokens,
                                                std::stop_token abandoned) {
    Call call{system, user, max_tokens, abandoned.stop_requested(), false};
    std::size_t index = 0;
    {
        std::unique_lock lock(mutex_);
        index = calls_.size();
        calls_.push_back(call);
        changed_.wait(lock, [&] { return !held_; });
    }
    auto result = reply_(call);
    {
        std::lock_guard lock(mutex_);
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

}  // namespace corvane::fakes
