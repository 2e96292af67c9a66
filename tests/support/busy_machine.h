#pragma once

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace corvane::testing {

// Threads that keep processors busy with arithmetic until the object goes (then they are
// stopped and joined): a machine under load, for tests and benchmarks.
class BusyThreads {
public:
    explicit BusyThreads(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this, i] {
                double x = 1.0 + i;
                while (!stop_.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 10000; ++k) x = std::sqrt(x * x + 1.0);
                    sink_ = x;  // kept, so the work is not optimised away
                }
            });
        }
    }
    ~BusyThreads() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

private:
    std::atomic<bool> stop_{false};
    volatile double sink_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace corvane::testing
