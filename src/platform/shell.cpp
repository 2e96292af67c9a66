#include "platform/shell.h"

#include <algorithm>
#include <array>
#include <atomic>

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

// ---- screens and dialogs

std::optional<PointerScreen> pick_screen(const std::vector<Monitor>& monitors, std::optional<std::size_t> primary,
                                         std::optional<PhysicalPosition> pointer) {
    if (pointer) {
        for (const auto& monitor : monitors) {
            if (monitor_contains(monitor, *pointer)) return PointerScreen{monitor, pointer};
        }
    }
    if (!primary || *primary >= monitors.size()) return std::nullopt;
    return PointerScreen{monitors[*primary], std::nullopt};
}

std::size_t cancel_choice(const DialogSpec& spec) {
    const std::size_t last = spec.buttons.empty() ? 0 : spec.buttons.size() - 1;
    return std::min(spec.cancel_button.value_or(last), last);
}

// ---- events

namespace {
// A fault caught at a boundary was reported there (the fault hook and the log).
void reported_where_caught(const util::Result<void>& /*ran*/) {}
}  // namespace

void Shell::emit(std::string_view name, const Json& payload) {
    send_to_pages(name, payload);
    std::vector<std::shared_ptr<EventListener>> targets;
    {
        std::lock_guard lock(listener_mutex_);
        for (const auto& l : listeners_)
            if (l.name == name) targets.push_back(l.fn);
    }
    // A failing listener never fails the emitter: its fault is reported (the fault hook and the
    // log) and the other listeners still run.
    if (targets.empty()) return;
    const std::string what = fmt::format("a listener of \"{}\"", name);
    for (const auto& fn : targets) reported_where_caught(util::catch_boundary(what, [&] { (*fn)(payload); }));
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

void Shell::dispatch_request(Shell& app, const CommandHandler& handler, const IpcRequest& request, Resolver resolver) {
    if (!request.from_own_page) {
        resolver.reject(fmt::format("command {} refused: the page is not the application's own", request.command));
        return;
    }
    auto handled = util::catch_boundary("command " + request.command, [&] {
        if (!handler || !handler(app, request, resolver)) resolver.reject("unknown command: " + request.command);
    });
    if (!handled) {
        const auto* cause = handled.error().cause();
        resolver.reject(fmt::format("command {} failed: {}", request.command,
                                    cause != nullptr ? cause->outer() : handled.error().outer()));
    }
}

}  // namespace corvane::platform
