#include "inject.h"

#include "util/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace corvane::inject {
namespace {

constexpr std::string_view kTarget = "corvane_lib::inject";

// Own keys reach the key listener asynchronously; this long after the last delivery they
// are taken for somebody else's.
constexpr std::chrono::milliseconds OWN_KEYS_TAIL{150};

std::atomic<int> deliveries_running{0};
std::atomic<std::int64_t> last_delivery_end{0};  // steady-clock nanoseconds

std::int64_t steady_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks this process's own keys as in flight for its lifetime.
class OwnKeys {
public:
    OwnKeys() { deliveries_running.fetch_add(1); }
    ~OwnKeys() {
        last_delivery_end.store(steady_nanos());
        deliveries_running.fetch_sub(1);
    }
    OwnKeys(const OwnKeys&) = delete;
    OwnKeys& operator=(const OwnKeys&) = delete;
};

// The state one posted key action shares with the thread that waits for it. Whoever moves it
// out of Pending first decides: the action runs, or the waiter has given up and it never will.
struct PostedAction {
    enum class State { Pending, Running, Done, Abandoned, Dropped };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Pending;
    std::optional<util::Result<void>> result;
};

// Runs the action at most once; a runner destroyed without running (the event loop dropped the
// task) tells the waiter so.
class ActionRunner {
public:
    ActionRunner(std::shared_ptr<PostedAction> action, std::function<util::Result<void>()> work)
        : action_(std::move(action)), work_(std::move(work)) {}
    ActionRunner(const ActionRunner&) = delete;
    ActionRunner& operator=(const ActionRunner&) = delete;
    ~ActionRunner() {
        std::lock_guard lock(action_->mutex);
        if (action_->state == PostedAction::State::Pending) {
            action_->state = PostedAction::State::Dropped;
            action_->changed.notify_all();
        }
    }

    void run() {
        {
            std::lock_guard lock(action_->mutex);
            if (action_->state != PostedAction::State::Pending) return;  // the waiter gave up
            action_->state = PostedAction::State::Running;
        }
        util::Result<void> result = run_work();
        std::lock_guard lock(action_->mutex);
        action_->result.emplace(std::move(result));
        action_->state = PostedAction::State::Done;
        action_->changed.notify_all();
    }

private:
    util::Result<void> run_work() {
        try {
            return work_();
        } catch (const std::exception& e) {
            return util::Error(std::string("key action failed: ") + e.what());
        }
    }

    std::shared_ptr<PostedAction> action_;
    std::function<util::Result<void>()> work_;
};

// Waits are sliced so that a test clock that is moved by another thread is noticed.
constexpr std::chrono::milliseconds WAIT_SLICE{20};

util::Result<void> wait_for_action(PostedAction& action, util::Clock& clock,
                                   std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(action.mutex);
    while (true) {
        switch (action.state) {
            case PostedAction::State::Done:
                return std::move(*action.result);
            case PostedAction::State::Dropped:
                return util::Error("main thread did not respond");
            case PostedAction::State::Running:
                // Its keys are being posted right now: the answer is moments away.
                action.changed.wait(lock, [&] { return action.state == PostedAction::State::Done; });
                continue;
            case PostedAction::State::Pending:
            case PostedAction::State::Abandoned:
                break;
        }
        const auto now = clock.now();
        if (now >= deadline) {
            action.state = PostedAction::State::Abandoned;
            return util::Error("main thread did not respond");
        }
        action.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, WAIT_SLICE));
    }
}

// The end of each line piece, as byte offsets of chunks of at most CHUNK_SIZE scalar values.
std::vector<std::string_view> chunks_of(std::string_view piece) {
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(piece[i]) & 0xC0) == 0x80;
        if (continuation) continue;
        if (scalars == CHUNK_SIZE) {
            chunks.push_back(piece.substr(start, i - start));
            start = i;
            scalars = 0;
        }
        ++scalars;
    }
    if (start < piece.size()) chunks.push_back(piece.substr(start));
    return chunks;
}

util::Result<void> write_saved(platform::Clipboard& clipboard, const Saved& saved) {
    return std::visit(
        [&](const auto& s) -> util::Result<void> {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, SavedItems>) return clipboard.write_all(s.items);
            if constexpr (std::is_same_v<T, SavedText>) return clipboard.write_text(s.text);
            if constexpr (std::is_same_v<T, SavedHtml>) return clipboard.write_html(s.html, s.alternative);
            if constexpr (std::is_same_v<T, SavedImage>) return clipboard.write_image(s.image);
            if constexpr (std::is_same_v<T, SavedEmpty>) return clipboard.clear();
        },
        saved);
}

}  // namespace

util::OnceCell<MainDispatch>& MAIN_DISPATCH = *new util::OnceCell<MainDispatch>();
InjectLock& INJECT_LOCK = *new InjectLock();

bool own_keys_in_flight() {
    if (deliveries_running.load() > 0) return true;
    return steady_nanos() - last_delivery_end.load() <
           std::chrono::duration_cast<std::chrono::nanoseconds>(OWN_KEYS_TAIL).count();
}

Saved save_clipboard(platform::Clipboard& clipboard) {
    if (auto items = clipboard.read_all(); items && !items->empty()) return SavedItems{std::move(*items)};
    std::optional<std::string> plain = clipboard.read_text();
    if (auto html = clipboard.read_html()) return SavedHtml{std::move(*html), std::move(plain)};
    if (plain) return SavedText{std::move(*plain)};
    if (auto image = clipboard.read_image()) return SavedImage{std::move(*image)};
    return SavedEmpty{};
}

RestoreGuard::~RestoreGuard() { restore_now(); }

void RestoreGuard::restore_now() {
    if (!saved_) return;
    Saved saved = std::move(*saved_);
    saved_.reset();
    auto clipboard = open_();
    if (!clipboard) {
        log::warn(kTarget, "could not reopen clipboard to restore it");
        return;
    }
    if (auto written = write_saved(**clipboard, saved); !written) {
        log::warn(kTarget, "could not restore clipboard: {}", written.error().outer());
    }
}

TargetKind target_kind(const std::optional<std::string>& app_id) {
    static constexpr std::array<std::string_view, 9> shifted{
        "Gnome-terminal", "org.gnome.Console",      "konsole", "Xfce4-terminal", "kitty",
        "Alacritty",      "org.wezfurlong.wezterm", "Tilix",   "Terminator"};
    static constexpr std::array<std::string_view, 2> typed{"XTerm", "URxvt"};
    if (!app_id) return TargetKind::Ordinary;
    if (std::find(typed.begin(), typed.end(), *app_id) != typed.end()) return TargetKind::TypedOnly;
    if (std::find(shifted.begin(), shifted.end(), *app_id) != shifted.end()) return TargetKind::ShiftedChords;
    return TargetKind::Ordinary;
}

Injector::Injector(Services services)
    : services_(std::move(services)), clock_(services_.clock ? *services_.clock : util::system_clock()) {}

std::optional<std::string> Injector::frontmost() {
    return services_.desktop ? services_.desktop->frontmost_app_id() : std::nullopt;
}

util::Result<void> Injector::inject_text(const std::string& text, bool keystrokes) {
    if (text.empty()) return util::ok();
    auto lock = services_.lock->lock();
    if (!lock) return util::Error("inject lock poisoned");
    OwnKeys own_keys;

    const TargetKind target = target_kind(frontmost());
    if (keystrokes || target == TargetKind::TypedOnly) return inject_by_keystrokes(text);

    if (auto pasted = paste(text, target); !pasted) {
        log::warn(kTarget, "paste injection failed ({}); falling back to keystrokes", pasted.error().chain());
        (void)force_release_modifier(target);
        return inject_by_keystrokes(text);
    }
    return util::ok();
}

util::Result<void> Injector::paste(const std::string& text, TargetKind target) {
    auto clipboard = services_.open_clipboard();
    if (!clipboard) return clipboard.error();
    platform::Clipboard& board = **clipboard;
    RestoreGuard guard(services_.open_clipboard, save_clipboard(board));
    if (auto written = board.write_private_text(text); !written) return written.error();
    clock_.sleep_for(SETTLE_BEFORE_PASTE);
    // Reads before the chord are not the paste (a clipboard manager looking at the new owner).
    const std::uint64_t served_before = board.served_reads();
    if (auto pasted = chord(U'v', target); !pasted) return pasted.error();
    wait_until_read(board, served_before);
    return util::ok();
}

void Injector::wait_until_read(platform::Clipboard& clipboard, std::uint64_t served_before) {
    const auto ceiling = clock_.now() + PASTE_CEILING;
    clock_.sleep_for(PASTE_GRACE);
    while (clipboard.served_reads() == served_before) {
        const auto now = clock_.now();
        if (now >= ceiling) return;
        clock_.sleep_for(std::min<util::Clock::Duration>(PASTE_POLL, ceiling - now));
    }
}

util::Result<std::string> Injector::read_selection() {
    auto lock = services_.lock->lock();
    if (!lock) return util::Error("inject lock poisoned");
    OwnKeys own_keys;

    const TargetKind target = target_kind(frontmost());
    if (target == TargetKind::TypedOnly) return std::string();  // no copy chord that is safe there

    auto clipboard = services_.open_clipboard();
    if (!clipboard) return clipboard.error();
    platform::Clipboard& board = **clipboard;
    RestoreGuard guard(services_.open_clipboard, save_clipboard(board));
    if (auto cleared = board.clear(); !cleared) return cleared.error();
    const std::uint64_t owners_before = board.foreign_changes();
    if (auto copied = chord(U'c', target); !copied) return copied.error();

    const auto deadline = clock_.now() + COPY_DEADLINE;
    while (true) {
        clock_.sleep_for(COPY_POLL);
        // Only a new owner holds a copy: text from before the copy (a clipboard manager refilling
        // the emptied clipboard) is not the selection.
        if (board.foreign_changes() != owners_before) {
            if (auto text = board.read_text(); text && !text->empty()) return std::move(*text);
        }
        if (clock_.now() >= deadline) return std::string();
    }
}

util::Result<void> Injector::inject_by_keystrokes(const std::string& text) {
    std::string_view rest = text;
    bool first = true;
    while (true) {
        const std::size_t newline = rest.find('\n');
        const std::string_view piece = rest.substr(0, newline);
        if (!first) {
            if (auto pressed = on_main([this] {
                    return with_synth(
                        [](platform::KeySynth& synth) { return synth.click(platform::NamedKey::Return); });
                });
                !pressed) {
                return pressed.error();
            }
        }
        first = false;
        for (std::string_view chunk : chunks_of(piece)) {
            std::string owned(chunk);
            if (auto typed = on_main([this, owned] {
                    return with_synth([&](platform::KeySynth& synth) { return synth.type_text(owned); });
                });
                !typed) {
                return typed.error();
            }
            clock_.sleep_for(CHUNK_PAUSE);
        }
        if (newline == std::string_view::npos) return util::ok();
        rest.remove_prefix(newline + 1);
    }
}

util::Result<void> Injector::chord(char32_t character, TargetKind target) {
    const bool shifted = target == TargetKind::ShiftedChords;
    return on_main([this, character, shifted] {
        return with_synth([&](platform::KeySynth& synth) -> util::Result<void> {
            if (auto down = synth.press(platform::NamedKey::Command); !down) return down;
            if (shifted) {
                if (auto shift = synth.press(platform::NamedKey::Shift); !shift) {
                    (void)synth.release(platform::NamedKey::Command);
                    return shift;
                }
            }
            util::Result<void> clicked = synth.click_character(character);
            util::Result<void> shift_up = shifted ? synth.release(platform::NamedKey::Shift) : util::ok();
            util::Result<void> up = synth.release(platform::NamedKey::Command);
            if (!clicked) return clicked;
            if (!shift_up) return shift_up;
            return up;
        });
    });
}

util::Result<void> Injector::force_release_modifier(TargetKind target) {
    const bool shifted = target == TargetKind::ShiftedChords;
    return on_main([this, shifted] {
        return with_synth([&](platform::KeySynth& synth) -> util::Result<void> {
            if (shifted) (void)synth.release(platform::NamedKey::Shift);
            (void)synth.release(platform::NamedKey::Command);
            return util::ok();
        });
    });
}

util::Result<void> Injector::with_synth(const std::function<util::Result<void>(platform::KeySynth&)>& action) {
    auto synth = services_.make_synth();
    if (!synth) return synth.error();
    return action(**synth);
}

util::Result<void> Injector::on_main(std::function<util::Result<void>()> work) {
    const MainDispatch* dispatch = services_.dispatch->get();
    if (dispatch == nullptr || (dispatch->is_main_thread && dispatch->is_main_thread())) return work();

    // The wait counts from before the post: the event loop may take the task at once.
    const auto deadline = clock_.now() + MAIN_THREAD_WAIT;
    auto action = std::make_shared<PostedAction>();
    auto runner = std::make_shared<ActionRunner>(action, std::move(work));
    if (auto posted = dispatch->post([runner] { runner->run(); }); !posted) {
        return util::Error("main-thread dispatch failed: " + posted.error().outer());
    }
    runner.reset();  // from here only the event loop holds it
    return wait_for_action(*action, clock_, deadline);
}

}  // namespace corvane::inject
