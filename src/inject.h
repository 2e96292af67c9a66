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
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Text delivery into the application that has the keyboard focus: paste through the clipboard
// (saved before and given back after), typing by synthesised keys as the fallback, and reading
// the focused application's selection by a copy. Every synthesised key is posted on the main
// thread; worker threads hand the key actions over through `on_main` and wait for them.
namespace corvane::inject {

// What the pipeline needs of delivery. Thread-safe; callers are worker threads, never the
// main thread.
class TextDelivery {
public:
    virtual ~TextDelivery() = default;
    // Delivers `text`: pasted, or typed when `keystrokes` is true or pasting fails.
    virtual util::Result<void> inject_text(const std::string& text, bool keystrokes) = 0;
    // The focused application's selected text, "" when nothing is selected.
    virtual util::Result<std::string> read_selection() = 0;
};

// The hand-off of work to the main thread's event loop.
struct MainDispatch {
    // Queues a task on the event loop; an error when the loop cannot take it.
    std::function<util::Result<void>(std::function<void()>)> post;
    // True when called on the main thread itself: work then runs at once, in place.
    std::function<bool()> is_main_thread;
};

// Set once by start-up when the event loop is ready; while unset, key actions run on the
// calling thread.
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
// target has read it, but no longer than PASTE_CEILING (checked every PASTE_POLL).
inline constexpr std::chrono::milliseconds PASTE_GRACE{400};
inline constexpr std::chrono::milliseconds PASTE_CEILING{2000};
inline constexpr std::chrono::milliseconds PASTE_POLL{20};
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

// What the clipboard holds now: every form its owner lists; where it lists none, HTML (with the
// plain text beside it), else plain text, else an image, else nothing restorable.
Saved save_clipboard(platform::Clipboard& clipboard);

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

private:
    platform::ClipboardOpener open_;
    std::optional<Saved> saved_;
};

// How the focused application takes the paste and copy chords.
enum class TargetKind {
    Ordinary,       // Command+V / Command+C
    ShiftedChords,  // terminals: Command+Shift+V / Command+Shift+C (Command+C would interrupt)
    TypedOnly,      // terminals without a clipboard chord: text is typed, the selection reads ""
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

    // Empty text succeeds at once. Otherwise pastes (clipboard saved, text set and marked for
    // clipboard histories to skip, 50 ms, paste chord, 400 ms and then until the target has read
    // it or 2 s have passed, clipboard restored) and types the text when any step of that fails.
    util::Result<void> inject_text(const std::string& text, bool keystrokes) override;
    // Copies the selection (clipboard saved, cleared, copy chord) and polls for up to 600 ms for
    // text from a new clipboard owner; "" when none comes.
    util::Result<std::string> read_selection() override;

    // Types `text`: Return between lines, 32 scalar values per typing action, 8 ms after each.
    // Stops at the first failing action and returns its error.
    util::Result<void> inject_by_keystrokes(const std::string& text);
    // Command (plus Shift for `ShiftedChords`) and the key of `character`, on the main thread.
    util::Result<void> chord(char32_t character, TargetKind target = TargetKind::Ordinary);
    // Releases Command (and Shift for `ShiftedChords`) on the main thread; only the creation of
    // the synthesiser can fail.
    util::Result<void> force_release_modifier(TargetKind target = TargetKind::Ordinary);
    // Runs `work` on the main thread and returns its result: in place when no dispatch is set
    // or when already on the main thread; else posted, waiting at most 10 s ("main thread did
    // not respond"). Work whose waiter gave up never runs.
    util::Result<void> on_main(std::function<util::Result<void>()> work);

private:
    util::Result<void> paste(const std::string& text, TargetKind target);
    void wait_until_read(platform::Clipboard& clipboard, std::uint64_t served_before);
    util::Result<void> with_synth(const std::function<util::Result<void>(platform::KeySynth&)>& action);
    std::optional<std::string> frontmost();

    Services services_;
    util::Clock& clock_;
};

}  // namespace corvane::inject
