#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

namespace corvane::bench {

// The one-minute load average, printed beside every figure taken on a shared machine.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// Threads that keep processors busy with arithmetic until destroyed.
class BusyThreads {
public:
    explicit BusyThreads(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, i] {
                double x = 1.0 + i;
                while (!stop_.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 10000; ++k) x = std::sqrt(x * x + 1.0);
                    benchmark::DoNotOptimize(x);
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
    std::vector<std::thread> threads_;
};

}  // namespace corvane::bench
