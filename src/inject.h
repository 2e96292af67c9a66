#pragma once

#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/key_synth.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/once_cell.h"
#include "util/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Text delivery into the application that has the keyboard focus: paste through the clipboard
// (saved before and given back after), typing by synthesised keys as the fallback, and reading
// the focused application's selection by a copy. Every synthesised key is posted on the thread
// `MAIN_DISPATCH` names (the key-actions thread); worker threads hand the key actions over
// through `on_main` and wait for them.
namespace corvane::inject {

// What the pipeline needs of delivery. Thread-safe; callers are worker threads, never the
// main thread.
// How far a delivery got when its call returned.
enum class Delivery {
    Inserted,      // typed, or pasted and read by the focused application
    AwaitingRead,  // pasted, not read yet: waited for in the background, typed if never read
};

class TextDelivery {
public:
    virtual ~TextDelivery() = default;
    // Delivers `text`: pasted, or typed when `keystrokes` is true or pasting fails.
    virtual util::Result<Delivery> inject_text(const std::string& text, bool keystrokes) = 0;
    // The focused application's selected text, "" when nothing is selected.
    virtual util::Result<std::string> read_selection() = 0;
};

// The hand-off of key actions to the thread that posts them (on Linux the "key-actions" service
// thread, which owns its own X connections; not the GTK main thread).
struct MainDispatch {
    // Queues a task on that thread; an error when it cannot take it.
    std::function<util::Result<void>(std::function<void()>)> post;
    // True when called on the key-actions thread itself: work then runs at once, in place.
    std::function<bool()> is_key_actions_thread;
};

// Set once by start-up; on Linux it is bound to the "key-actions" service thread. While unset,
// key actions run on the calling thread.
extern util::OnceCell<MainDispatch>& MAIN_DISPATCH;

// Serialises whole deliveries and selection reads. Poisoned once a holder ended with a
// programming error; every later call then fails with "inject lock poisoned".
using InjectLock = util::Guarded<std::monostate>;
extern InjectLock& INJECT_LOCK;

// True while this process is posting its own keys (a delivery or selection read holds its
// lock) and briefly after, while those keys may still be on their way to the key listener.
// Thread-safe.
bool own_keys_in_flight();

// Timing of delivery.
inline constexpr std::chrono::milliseconds SETTLE_BEFORE_PASTE{50};
// After the paste chord the text stays on the clipboard at least PASTE_GRACE, then until the
// target has read it or another program has taken the clipboard (checked every PASTE_POLL).
// The delivery call waits for that up to PASTE_WAIT_IN_CALL after the chord; a target still
// reading after that is waited for in the background, so that the next dictation is not held
// up, until LATE_READ_LIMIT after the chord. Text nobody read by then is typed instead.
inline constexpr std::chrono::milliseconds PASTE_GRACE{400};
inline constexpr std::chrono::milliseconds PASTE_WAIT_IN_CALL{2000};
inline constexpr std::chrono::milliseconds LATE_READ_LIMIT{12000};
inline constexpr std::chrono::milliseconds PASTE_POLL{20};
// The whole save of the user's clipboard, every fallback read included, ends within this.
inline constexpr std::chrono::milliseconds SAVE_LIMIT{3000};
inline constexpr std::size_t CHUNK_SIZE = 32;  // Unicode scalar values per typing action
inline constexpr std::chrono::milliseconds CHUNK_PAUSE{8};
inline constexpr std::chrono::milliseconds COPY_DEADLINE{600};
inline constexpr std::chrono::milliseconds COPY_POLL{50};
inline constexpr std::chrono::seconds MAIN_THREAD_WAIT{10};

// The saved clipboard contents: every form the owner offered, where the clipboard can list
// them; else what the text, HTML and image reads found.
struct SavedItems {
    std::vector<platform::ClipboardItem> items;
    bool operator==(const SavedItems&) const = default;
};
struct SavedText {
    std::string text;
    bool operator==(const SavedText&) const = default;
};
struct SavedHtml {
    std::string html;
    std::optional<std::string> alternative;
    bool operator==(const SavedHtml&) const = default;
};
struct SavedImage {
    platform::ClipboardImage image;
    bool operator==(const SavedImage&) const = default;
};
struct SavedEmpty {
    bool operator==(const SavedEmpty&) const = default;
};
using Saved = std::variant<SavedItems, SavedText, SavedHtml, SavedImage, SavedEmpty>;

// What the clipboard holds now, read by `deadline` (the real steady clock): every form its owner
// lists; where it lists none, HTML (with the plain text beside it), else plain text, else an
// image, else nothing restorable. An error when another program owns the clipboard but nothing
// of it could be read (a hung owner): taking the clipboard would destroy its contents.
util::Result<Saved> save_clipboard(platform::Clipboard& clipboard, platform::Clipboard::Deadline deadline);

// Gives the saved contents back when it goes out of scope, on every path. Reopens the
// clipboard for that; failures are logged, never reported.
class RestoreGuard {
public:
    RestoreGuard(platform::ClipboardOpener open, Saved saved) : open_(std::move(open)), saved_(std::move(saved)) {}
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;
    ~RestoreGuard();

    // Restores now instead of at the end of the scope.
    void restore_now();
    // The saved contents, which this guard then no longer restores.
    std::optional<Saved> release() { return std::exchange(saved_, std::nullopt); }

private:
    platform::ClipboardOpener open_;
    std::optional<Saved> saved_;
};

// How the focused application takes the paste and copy chords.
enum class TargetKind {
    Ordinary,       // Command+V / Command+C
    ShiftedChords,  // terminals: Command+Shift+V / Command+Shift+C (Command+C would interrupt)
    TypedOnly,      // terminals without a clipboard chord: text is typed, the selection cannot be read
};
TargetKind target_kind(const std::optional<std::string>& app_id);

// The platform services delivery uses. Every member has a working default but the clipboard,
// the synthesiser factory and the desktop, which the caller supplies.
struct Services {
    platform::ClipboardOpener open_clipboard;
    platform::KeySynthFactory make_synth;
    std::shared_ptr<platform::Desktop> desktop;  // none: the focused application is never known
    std::shared_ptr<util::Clock> clock;          // none: the system clock
    InjectLock* lock = &INJECT_LOCK;
    util::OnceCell<MainDispatch>* dispatch = &MAIN_DISPATCH;
};

// Delivery with its platform services. Thread-safe: calls serialise on the inject lock.
class Injector final : public TextDelivery {
public:
    explicit Injector(Services services);
    // Ends a wait for a late reader at once: the clipboard is restored, unread text is typed.
    ~Injector() override;
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // Empty text succeeds at once. Otherwise pastes (clipboard saved, text set and marked for
    // clipboard histories to skip, 50 ms, paste chord, 400 ms and then until the target has read
    // it, clipboard restored) and types the text when any step of that fails, also when the
    // clipboard's owner cannot be read (it keeps its clipboard). A target that has not read the
    // text 2 s after the chord is waited for in the background (see LATE_READ_LIMIT).
    util::Result<Delivery> inject_text(const std::string& text, bool keystrokes) override;
    // Copies the selection (clipboard saved, cleared, copy chord) and polls for up to 600 ms for
    // text from a new clipboard owner; "" when none comes. An error in a terminal whose
    // selection cannot be copied by a key chord.
    util::Result<std::string> read_selection() override;

    // Ends a wait for a late reader now (before the process ends): the user's clipboard is given
    // back, text nobody read is typed.
    void finish_pending();

    // Types `text`: Return between lines, 32 scalar values per typing action, 8 ms after each.
    // Stops at the first failing action and returns its error.
    util::Result<void> inject_by_keystrokes(const std::string& text);
    util::Result<Delivery> typed(const std::string& text);
    // Command (plus Shift for `ShiftedChords`) and the key of `character`, on the key-actions
    // thread.
    util::Result<void> chord(char32_t character, TargetKind target = TargetKind::Ordinary);
    // Releases Command (and Shift for `ShiftedChords`) on the key-actions thread; only the
    // creation of the synthesiser can fail.
    util::Result<void> force_release_modifier(TargetKind target = TargetKind::Ordinary);
    // Runs `work` on the key-actions thread (`MAIN_DISPATCH`) and returns its result: in place
    // when no dispatch is set or when already on that thread; else posted, waiting at most 10 s
    // ("main thread did not respond"). Work whose waiter gave up never runs.
    util::Result<void> on_main(std::function<util::Result<void>()> work);

    struct PendingPaste;  // a pasted text whose target has not read it yet

private:
    enum class ReadState { Read, TakenOver, Unread };
    util::Result<Delivery> paste(const std::string& text, const std::optional<std::string>& app, TargetKind target);
    ReadState wait_until_read(PendingPaste& paste, std::chrono::steady_clock::time_point until);
    void wait_in_background(std::shared_ptr<PendingPaste> paste);
    void watch_late_reader(const std::shared_ptr<PendingPaste>& paste);
    void settle(PendingPaste& paste, ReadState state);
    void settle_pending();
    util::Result<void> with_synth(const std::function<util::Result<void>(platform::KeySynth&)>& action);
    std::optional<std::string> frontmost();

    Services services_;
    util::Clock& clock_;
    std::mutex pending_mutex_;
    std::shared_ptr<PendingPaste> pending_;  // the one waited for in the background, if any
};

}  // namespace corvane::inject
