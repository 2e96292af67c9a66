#pragma once

// How many threads of other programs wanted a processor while a figure was taken. The load average
// lags by a minute and counts the benchmark's own threads; this samples the machine's runnable
// threads (/proc/stat) and takes away this process's own (/proc/self/task) every 50 ms, so a loaded
// figure can be told from one taken beside somebody else's build.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::bench {

class OtherLoad {
public:
    OtherLoad() : sampler_([this] { run(); }) {}
    ~OtherLoad() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        sampler_.join();
    }
    OtherLoad(const OtherLoad&) = delete;
    OtherLoad& operator=(const OtherLoad&) = delete;

    // The mean number of other programs' runnable threads over the samples taken so far.
    double mean() {
        std::lock_guard lock(mutex_);
        return samples_ == 0 ? 0.0 : total_ / samples_;
    }

private:
    static int machine_runnable() {
        std::ifstream in("/proc/stat");
        std::string key;
        int value = 0;
        while (in >> key) {
            if (key == "procs_running") {
                in >> value;
                return value;
            }
            in.ignore(1 << 16, '\n');
        }
        return 0;
    }

    // Threads of this process that are running or ready to run (state R in their stat line).
    static int own_runnable() {
        int count = 0;
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return 0;
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
            std::string line;
            std::getline(in, line);
            const auto close = line.rfind(')');  // the name may hold spaces and parentheses
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') ++count;
        }
        closedir(tasks);
        return count;
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) {
            lock.unlock();
            const int own = own_runnable();
            const int machine = machine_runnable();
            lock.lock();
            total_ += machine > own ? machine - own : 0;
            ++samples_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    double total_ = 0;
    long samples_ = 0;
    std::thread sampler_;
};

}  // namespace corvane::bench
