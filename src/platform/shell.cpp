#include "platform/shell.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>

#include <fmt/format.h>

namespace corvane::platform {

bool monitor_contains(const Monitor& monitor, PhysicalPosition point) {
    const std::int64_t left = monitor.position.x;
    const std::int64_t top = monitor.position.y;
    return point.x >= left && point.y >= top && point.x < left + std::int64_t{monitor.size.width} &&
           point.y < top + std::int64_t{monitor.size.height};
}

bool is_openable_url(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kSchemes{"mailto:", "tel:", "http:", "https:"};
    return std::any_of(kSchemes.begin(), kSchemes.end(), [url](std::string_view scheme) {
        if (url.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[i]) return false;
        }
        return true;
    });
}

// ---- Resolver

struct Resolver::State {
    explicit State(Answer a) : answer(std::move(a)) {}
    ~State() {
        if (!done.exchange(true)) answer(util::Error("the command ended without a reply"));
    }
    Answer answer;
    std::atomic<bool> done{false};
};

Resolver::Resolver(Answer answer) : state_(std::make_shared<State>(std::move(answer))) {}

bool Resolver::resolve(Json value) const {
    if (state_->done.exchange(true)) return false;
    state_->answer(std::move(value));
    return true;
}

bool Resolver::reject(std::string message) const {
    if (state_->done.exchange(true)) return false;
    state_->answer(util::Error(std::move(message)));
    return true;
}

bool Resolver::answered() const { return state_->done.load(); }

// ---- main-thread dispatch

util::Result<void> Shell::run_on_main(std::function<void()> task, std::optional<std::chrono::milliseconds> timeout) {
    if (is_main_thread()) {
        task();
        return {};
    }
    struct Completion {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool ran = false;
        std::exception_ptr failure;
        void finish(bool task_ran, std::exception_ptr error) {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            ran = task_ran;
            failure = error;
            cv.notify_all();
        }
    };
    // Signals the waiter when the queue drops the task unrun (the loop ended first).
    struct DropGuard {
        explicit DropGuard(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
        DropGuard(const DropGuard&) = delete;
        DropGuard& operator=(const DropGuard&) = delete;
        std::shared_ptr<Completion> completion;
        ~DropGuard() { completion->finish(false, nullptr); }
    };
    auto completion = std::make_shared<Completion>();
    auto guard = std::make_shared<DropGuard>(completion);
    auto posted = post([completion, guard, task = std::move(task)] {
        std::exception_ptr failure;
        try {
            task();
        } catch (...) {
            failure = std::current_exception();
        }
        completion->finish(true, failure);
    });
    guard.reset();
    if (!posted) return posted.error().context("cannot reach the main thread");

    std::unique_lock lock(completion->mutex);
    if (timeout) {
        if (!completion->cv.wait_for(lock, *timeout, [&] { return completion->done; }))
            return util::Error("main thread did not respond");
    } else {
        completion->cv.wait(lock, [&] { return completion->done; });
    }
    if (!completion->ran) return util::Error("the main thread ended before running the task");
    if (completion->failure) std::rethrow_exception(completion->failure);
    return {};
}

// ---- events

void Shell::emit(std::string_view name, const Json& payload) {
    send_to_pages(name, payload);
    std::vector<std::shared_ptr<EventListener>> targets;
    {
        std::lock_guard lock(listener_mutex_);
        for (const auto& l : listeners_)
            if (l.name == name) targets.push_back(l.fn);
    }
    for (const auto& fn : targets) {
        try {
            (*fn)(payload);
        } catch (...) {
            // A failing listener never fails the emitter.
        }
    }
}

ListenerId Shell::listen(const std::string& name, EventListener listener) {
    std::lock_guard lock(listener_mutex_);
    const ListenerId id = next_listener_++;
    listeners_.push_back({id, name, std::make_shared<EventListener>(std::move(listener))});
    return id;
}

void Shell::unlisten(ListenerId id) {
    std::lock_guard lock(listener_mutex_);
    std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

// ---- IPC

void Shell::dispatch_request(Shell& app, const CommandHandler& handler, const IpcRequest& request,
                             Resolver resolver) {
    if (!request.from_own_page) {
        resolver.reject(fmt::format("command {} refused: the page is not the application's own", request.command));
        return;
    }
    try {
        if (!handler || !handler(app, request, resolver)) resolver.reject("unknown command: " + request.command);
    } catch (const util::ProgrammingError& e) {
        util::report_fault(util::current_thread_name(), e.what(), e.backtrace());
        resolver.reject(fmt::format("command {} failed: {}", request.command, e.what()));
    } catch (const std::exception& e) {
        resolver.reject(fmt::format("command {} failed: {}", request.command, e.what()));
    }
}

}  // namespace corvane::platform
