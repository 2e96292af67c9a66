/*
 * Delivers text into the focused application and reads its selection, through the clipboard and
 * synthesised key chords. A paste saves the user's clipboard, writes the text, presses the paste
 * chord and polls the clipboard's read and owner counters; if the text is not read in time, a
 * background thread keeps waiting and settle later gives the clipboard back, possibly typing the
 * text instead. Key actions go through on_main, which posts them to the event loop and waits under
 * a deadline. The inject lock serialises deliveries, and OwnKeys lets own_keys_in_flight tell
 * synthetic keys from the user's.
 */
#include "inject.h"

#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace corvane::inject {
namespace {

constexpr std::string_view kTarget = "corvane_lib::inject";

// Own keys reach the key listener asynchronously; this long after the last delivery they
// are taken for somebody else's.
constexpr std::chrono::milliseconds OWN_KEYS_TAIL{150};

// A counter rather than a flag, so overlapping OwnKeys scopes each keep it raised until the last
// one ends.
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
    // The end time is stored before the count drops, so a check between the two still sees the
    // delivery as running or just ended.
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
    // Running is claimed by the runner, Abandoned by a waiter past its deadline, Dropped by a
    // runner destroyed unrun; Done carries the result.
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
    // Runs when the event loop releases the task; after run() the state is no longer Pending, so
    // only an unrun task reports Dropped.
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
            // Claiming Running under the lock closes the race with the waiter: from then on the
            // waiter no longer abandons and waits for Done instead.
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
        // A std::exception becomes an error result, so the waiter still sees Done instead of
        // waiting on Running forever.
        try {
            return work_();
        } catch (const std::exception& e) {
            return util::Error(std::string("key action failed: ") + e.what());
        }
    }

    std::shared_ptr<PostedAction> action_;
    std::function<util::Result<void>()> work_;
};

// Terminals by window class (WM_CLASS, compared ignoring case). Control+V there would reach the
// shell (a literal next character), Control+C would interrupt the running program.
constexpr std::array<std::string_view, 23> SHIFTED_TERMINALS{"Gnome-terminal",
                                                             "org.gnome.Console",
                                                             "kgx",
                                                             "konsole",
                                                             "Xfce4-terminal",
                                                             "kitty",
                                                             "Alacritty",
                                                             "org.wezfurlong.wezterm",
                                                             "Tilix",
                                                             "Terminator",
                                                             "qterminal",
                                                             "Lxterminal",
                                                             "Mate-terminal",
                                                             "Sakura",
                                                             "st-256color",
                                                             "St",
                                                             "Guake",
                                                             "Tilda",
                                                             "terminology",
                                                             "deepin-terminal",
                                                             "cool-retro-term",
                                                             "Roxterm",
                                                             "io.elementary.terminal"};
// Terminals that paste only from the primary selection or by their own menus: text is typed.
constexpr std::array<std::string_view, 4> TYPED_TERMINALS{"XTerm", "UXTerm", "URxvt", "Rxvt"};

// Waits are sliced so that a test clock that is moved by another thread is noticed.
constexpr std::chrono::milliseconds WAIT_SLICE{20};

// Returns the action's own result, or the same "did not respond" error whether the loop dropped
// the task or the deadline passed while it was still Pending. Once the action is Running, the
// deadline no longer applies.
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
        // The deadline is checked on the injected clock, so a test can end the wait by moving that
        // clock.
        const auto now = clock.now();
        if (now >= deadline) {
            // Marking it Abandoned under the lock makes a later run() skip the work, so no keys
            // are posted after the caller has given up.
            action.state = PostedAction::State::Abandoned;
            return util::Error("main thread did not respond");
        }
        action.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, WAIT_SLICE));
    }
}

// The end of each line piece, as byte offsets of chunks of at most CHUNK_SIZE scalar values.
std::vector<std::string_view> chunks_of(std::string_view piece) {
    // Continuation bytes (10xxxxxx) are not counted, so a chunk never splits a UTF-8 sequence.
    // Example with a CHUNK_SIZE of N: N+1 scalars give a chunk of N and a chunk of 1; an empty
    // piece gives no chunks.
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

// Writes back whichever form was saved; an empty saved clipboard is restored by clearing it.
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

// Created with new and reached through references, so no destructor runs for them during static
// destruction.
util::OnceCell<MainDispatch>& MAIN_DISPATCH = *new util::OnceCell<MainDispatch>();
InjectLock& INJECT_LOCK = *new InjectLock();

// True while any delivery is running and for OWN_KEYS_TAIL after the last one ended. Example: a
// delivery that ended 100 ms ago still counts, one that ended 200 ms ago does not.
bool own_keys_in_flight() {
    if (deliveries_running.load() > 0) return true;
    return steady_nanos() - last_delivery_end.load() <
           std::chrono::duration_cast<std::chrono::nanoseconds>(OWN_KEYS_TAIL).count();
}

util::Result<Saved> save_clipboard(platform::Clipboard& clipboard, platform::Clipboard::Deadline deadline) {
    // Preference order: every item the clipboard offers, else HTML with plain text as its
    // alternative, else plain text, else an image. Plain text is read before HTML so it can travel
    // with it.
    if (auto items = clipboard.read_all(deadline); items && !items->empty())
        return Saved{SavedItems{std::move(*items)}};
    std::optional<std::string> plain = clipboard.read_text(deadline);
    if (auto html = clipboard.read_html(deadline)) return Saved{SavedHtml{std::move(*html), std::move(plain)}};
    if (plain) return Saved{SavedText{std::move(*plain)}};
    if (auto image = clipboard.read_image(deadline)) return Saved{SavedImage{std::move(*image)}};
    // Finding nothing readable while another program owns the clipboard is an error, so the caller
    // writes nothing over contents it could not save.
    if (clipboard.has_foreign_owner()) {
        return util::Error("the program that owns the clipboard did not hand over its contents; it keeps them");
    }
    return Saved{SavedEmpty{}};
}

RestoreGuard::~RestoreGuard() { restore_now(); }

// saved_ is emptied before the write, so a second call, or the destructor after an explicit call,
// does nothing. A fresh clipboard is opened through open_, and failures are only logged.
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
    // No window class means an ordinary target; typed-only terminals are checked before the
    // shifted ones.
    if (!app_id) return TargetKind::Ordinary;
    auto listed = [&](const auto& classes) {
        return std::any_of(classes.begin(), classes.end(),
                           [&](std::string_view name) { return util::equals_ignoring_ascii_case(name, *app_id); });
    };
    if (listed(TYPED_TERMINALS)) return TargetKind::TypedOnly;
    if (listed(SHIFTED_TERMINALS)) return TargetKind::ShiftedChords;
    return TargetKind::Ordinary;
}

struct Injector::PendingPaste {
    std::string text;
    std::optional<std::string> app;  // focused when the text was pasted
    std::shared_ptr<platform::Clipboard> board;
    std::optional<Saved> saved;  // the user's clipboard, given back once
    // served_before and owners_before are the clipboard's counters just before the chord; any
    // change after them means the paste was read or the clipboard was taken over.
    std::uint64_t served_before = 0;
    std::uint64_t owners_before = 0;
    std::chrono::steady_clock::time_point chord_at;
    // Set by the first settle, so the background watcher and settle_pending cannot both give the
    // clipboard back.
    std::atomic<bool> settled{false};
    std::atomic<bool> cancelled{false};  // the injector is going: stop waiting
    std::promise<void> watched;          // set when the background wait has ended
};

Injector::Injector(Services services)
    : services_(std::move(services)), clock_(services_.clock ? *services_.clock : util::system_clock()) {}

// Cancelling makes the watcher's poll return at once as Unread, and waiting on its future keeps
// the watcher, which uses this injector, from outliving it; the watcher then settles the paste
// itself.
Injector::~Injector() {
    std::shared_ptr<PendingPaste> pending;
    {
        std::lock_guard lock(pending_mutex_);
        pending = pending_;
    }
    if (!pending) return;
    pending->cancelled.store(true);
    pending->watched.get_future().wait();
}

std::optional<std::string> Injector::frontmost() {
    return services_.desktop ? services_.desktop->frontmost_app_id() : std::nullopt;
}

util::Result<Delivery> Injector::inject_text(const std::string& text, bool keystrokes) {
    if (text.empty()) return Delivery::Inserted;
    auto lock = services_.lock->lock();
    if (!lock) return util::Error("inject lock poisoned");
    OwnKeys own_keys;
    // Settling the previous paste first gives the user's clipboard back before it is saved again,
    // so the save does not capture the earlier pasted text, and unread earlier text is typed
    // before this one.
    settle_pending();

    const std::optional<std::string> app = frontmost();
    const TargetKind target = target_kind(app);
    if (keystrokes || target == TargetKind::TypedOnly) return typed(text);

    auto pasted = paste(text, app, target);
    if (!pasted) {
        log::warn(kTarget, "paste injection failed ({}); falling back to keystrokes", pasted.error().chain());
        // A failed chord may have left Command or Shift held down, which would turn the typed text
        // into shortcuts.
        util::ignore(force_release_modifier(target), "only the synthesiser can fail, and typing reports that");
        return typed(text);
    }
    return pasted;
}

util::Result<Delivery> Injector::typed(const std::string& text) {
    TRY(inject_by_keystrokes(text));
    return Delivery::Inserted;
}

util::Result<Delivery> Injector::paste(const std::string& text, const std::optional<std::string>& app, TargetKind target) {
    auto paste = std::make_shared<PendingPaste>();
    paste->board = TRY(services_.open_clipboard());
    platform::Clipboard& board = *paste->board;
    // Until released, the guard restores the saved clipboard on any early return, such as a failed
    // write or chord.
    RestoreGuard guard(services_.open_clipboard,
                       TRY(save_clipboard(board, std::chrono::steady_clock::now() + SAVE_LIMIT)));
    TRY(board.write_private_text(text));
    clock_.sleep_for(SETTLE_BEFORE_PASTE);
    // Reads before the chord are not the paste (a clipboard manager looking at the new owner).
    paste->text = text;
    paste->app = app;
    paste->served_before = board.served_reads();
    paste->owners_before = board.foreign_changes();
    paste->chord_at = clock_.now();
    TRY(chord(U'v', target));
    clock_.sleep_for(PASTE_GRACE);
    // The wait runs to PASTE_WAIT_IN_CALL after the chord, not after now, so PASTE_GRACE is part
    // of that budget.
    const ReadState state = wait_until_read(*paste, paste->chord_at + PASTE_WAIT_IN_CALL);
    // From here the saved clipboard belongs to the pending paste, so leaving this scope no longer
    // restores it; settle does.
    paste->saved = guard.release();
    if (state == ReadState::Unread) {
        log::info(kTarget, "the focused application has not read the pasted text yet; waiting for it");
        // The call returns AwaitingRead while the text stays on the clipboard for the late reader.
        wait_in_background(std::move(paste));
        return Delivery::AwaitingRead;
    }
    settle(*paste, state);
    return Delivery::Inserted;
}

Injector::ReadState Injector::wait_until_read(PendingPaste& paste, std::chrono::steady_clock::time_point until) {
    while (true) {
        // A read is checked before a takeover, so when both counters moved the paste counts as
        // read.
        if (paste.board->served_reads() != paste.served_before) return ReadState::Read;
        if (paste.board->foreign_changes() != paste.owners_before) return ReadState::TakenOver;
        const auto now = clock_.now();
        if (now >= until || paste.cancelled.load()) return ReadState::Unread;
        // An `until` already reached checks the counters once without sleeping, which is how the
        // settle-now callers use it.
        clock_.sleep_for(std::min<util::Clock::Duration>(PASTE_POLL, until - now));
    }
}

void Injector::wait_in_background(std::shared_ptr<PendingPaste> paste) {
    {
        // Published before the thread starts, so the next injection can settle it even if the
        // watcher has not run yet.
        std::lock_guard lock(pending_mutex_);
        pending_ = paste;
    }
    auto watcher = [this, paste] {
        util::ignore(util::catch_boundary("the wait for a late reader", [&] { watch_late_reader(paste); }),
                     "the boundary reports a fault; the injector must still learn that the wait ended");
        // Set after the boundary has caught any fault, so the destructor's wait always ends.
        paste->watched.set_value();
    };
    if (auto started = util::spawn("late-reader", watcher); !started) {
        log::warn(kTarget, "cannot wait for a late reader ({}); giving the clipboard back now",
                  started.error().outer());
        {
            std::lock_guard lock(pending_mutex_);
            pending_.reset();
        }
        settle(*paste, wait_until_read(*paste, clock_.now()));
    }
}

void Injector::finish_pending() {
    auto lock = services_.lock->lock();  // poisoned: the clipboard is still given back
    OwnKeys own_keys;
    settle_pending();
}

void Injector::watch_late_reader(const std::shared_ptr<PendingPaste>& paste) {
    // The wait runs without the inject lock, so other injections go ahead meanwhile and may settle
    // this paste first.
    const ReadState state = wait_until_read(*paste, paste->chord_at + LATE_READ_LIMIT);
    auto lock = services_.lock->lock();  // poisoned: the clipboard is still given back
    {
        std::lock_guard pending_lock(pending_mutex_);
        // Removed only if still the current one, since settle_pending may already have taken it.
        if (pending_ == paste) pending_.reset();
    }
    OwnKeys own_keys;
    settle(*paste, state);
}

void Injector::settle_pending() {
    std::shared_ptr<PendingPaste> pending;
    {
        std::lock_guard lock(pending_mutex_);
        // Taking it out leaves pending_ empty; a watcher already past its wait is stopped by the
        // settled flag instead.
        pending = std::move(pending_);
    }
    // `until` is now, so the counters are checked once and an unread paste is typed at once, not
    // waited for.
    if (pending) settle(*pending, wait_until_read(*pending, clock_.now()));
}

void Injector::settle(PendingPaste& paste, ReadState state) {
    if (paste.settled.exchange(true)) return;
    if (state == ReadState::TakenOver) {
        // Newer than what was saved (a copy the user made meanwhile): writing the saved contents
        // over it would destroy it. The new owner may also be serving the text, so it is not typed.
        log::warn(kTarget,
                  "another program took the clipboard over before the focused application read the pasted "
                  "text; the clipboard keeps its newer contents and the text was not typed");
        return;
    }
    // Given back first: once the text is off the clipboard, a late read can no longer paste it
    // a second time.
    RestoreGuard(services_.open_clipboard, std::move(*paste.saved)).restore_now();
    if (state != ReadState::Unread) return;
    // Two absent app ids compare equal, so a target with no window class still gets the text
    // typed.
    if (frontmost() != paste.app) {
        log::warn(kTarget,
                  "the focused application did not read the pasted text, and the focus has moved since; "
                  "the text was not delivered");
        return;
    }
    log::warn(kTarget, "the focused application did not read the pasted text; typing it instead");
    if (auto typed = inject_by_keystrokes(paste.text); !typed) {
        log::warn(kTarget, "could not type the unread text: {}", typed.error().chain());
    }
}

util::Result<std::string> Injector::read_selection() {
    auto lock = services_.lock->lock();
    if (!lock) return util::Error("inject lock poisoned");
    OwnKeys own_keys;
    settle_pending();

    const std::optional<std::string> app = frontmost();
    // Checked before the clipboard is touched, so a refusal leaves it as it was.
    if (target_kind(app) == TargetKind::TypedOnly) {
        // Its copy shortcut is not a key chord that is safe to press (Control+C would interrupt).
        return util::Error("the selection in " + app.value_or("this terminal") +
                           " cannot be read; select the text in another application");
    }
    const TargetKind target = target_kind(app);

    auto clipboard = TRY(services_.open_clipboard());
    platform::Clipboard& board = *clipboard;
    RestoreGuard guard(services_.open_clipboard,
                       TRY(save_clipboard(board, std::chrono::steady_clock::now() + SAVE_LIMIT)));
    // Cleared first, and the owner counter is read after clearing, so only a copy made by the
    // chord moves it.
    TRY(board.clear());
    const std::uint64_t owners_before = board.foreign_changes();
    TRY(chord(U'c', target));

    const auto deadline = clock_.now() + COPY_DEADLINE;
    while (true) {
        clock_.sleep_for(COPY_POLL);
        // Only a new owner holds a copy: text from before the copy (a clipboard manager refilling
        // the emptied clipboard) is not the selection.
        if (board.foreign_changes() != owners_before) {
            if (auto text = board.read_text(); text && !text->empty()) return std::move(*text);
        }
        // Nothing copied by the deadline gives an empty string, not an error; the guard restores
        // the user's clipboard on every return.
        if (clock_.now() >= deadline) return std::string();
    }
}

util::Result<void> Injector::inject_by_keystrokes(const std::string& text) {
    // Example: "ab\ncd" types ab, clicks Return, types cd; a trailing line feed ends with a Return
    // and an empty piece that types nothing.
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
        // Each chunk is a separate main-thread action followed by CHUNK_PAUSE; a failure returns
        // at once, leaving earlier chunks already typed.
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
        // Releases are attempted even when the click fails, so no modifier stays down; the first
        // failure in the order click, Shift, Command is reported.
        return with_synth([&](platform::KeySynth& synth) -> util::Result<void> {
            if (auto down = synth.press(platform::NamedKey::Command); !down) return down;
            if (shifted) {
                if (auto shift = synth.press(platform::NamedKey::Shift); !shift) {
                    util::ignore(synth.release(platform::NamedKey::Command), "the press's error is the one to report");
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
        // Release errors are dropped: this only tries to leave both modifiers up.
        return with_synth([&](platform::KeySynth& synth) -> util::Result<void> {
            if (shifted) util::ignore(synth.release(platform::NamedKey::Shift), "a key that is up stays up");
            util::ignore(synth.release(platform::NamedKey::Command), "a key that is up stays up");
            return util::ok();
        });
    });
}

util::Result<void> Injector::with_synth(const std::function<util::Result<void>(platform::KeySynth&)>& action) {
    auto synth = TRY(services_.make_synth());
    return action(*synth);
}

util::Result<void> Injector::on_main(std::function<util::Result<void>()> work) {
    const MainDispatch* dispatch = services_.dispatch->get();
    // Without a dispatch, or when already on the key-actions thread, the work runs here, because
    // posting from that thread and waiting would wait on itself.
    if (dispatch == nullptr || (dispatch->is_key_actions_thread && dispatch->is_key_actions_thread())) return work();

    // The wait counts from before the post: the event loop may take the task at once.
    const auto deadline = clock_.now() + MAIN_THREAD_WAIT;
    auto action = std::make_shared<PostedAction>();
    auto runner = std::make_shared<ActionRunner>(action, std::move(work));
    if (auto posted = dispatch->post([runner] { runner->run(); }); !posted) {
        return util::Error("main-thread dispatch failed: " + posted.error().outer());
    }
    // Dropping this reference leaves the event loop as sole owner, so a task it discards destroys
    // the runner and reports Dropped instead of leaving the wait to time out.
    runner.reset();  // from here only the event loop holds it
    return wait_for_action(*action, clock_, deadline);
}

}  // namespace corvane::inject
