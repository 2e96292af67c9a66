/*
 * Tests the injector that puts dictated text into the focused application and reads the current
 * selection. The injector runs over a fake clipboard, key synthesizer, desktop and main loop, with
 * a manual clock. Each test builds a Rig, which wires the fakes into Services and constructs an
 * Injector. The test then calls inject_text, read_selection, finish_pending or on_main and checks
 * the recorded key actions, clipboard writes, sleeps and log lines. A paste delivery writes the
 * text to the clipboard marked private, sends the paste chord and restores what the clipboard
 * held; text the target never reads is typed instead, sometimes in a background wait that
 * util::wait_idle drains.
 */
#include "inject.h"

#include "fakes/fake_clipboard.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_key_synth.h"
#include "fakes/fake_main_loop.h"
#include "fakes/log_capture.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "util/thread.h"

namespace corvane::inject {
namespace {

using namespace std::chrono_literals;
using testing::FakeClipboard;
using Contents = FakeClipboard::Contents;
using Strings = std::vector<std::string>;

// Takes the lock and throws while the guard is alive, so the guard is destroyed during unwinding.
// Callers then expect inject_text and read_selection to fail with "inject lock poisoned".
void poison(InjectLock& lock) {
    try {
        auto guard = lock.lock();
        throw util::ProgrammingError("holder failed");
    } catch (const util::ProgrammingError&) {}
}

// One injector over fakes: its own lock and dispatch handle, a manual clock.
struct Rig {
    // Services holds closures and pointers into this Rig, so a Rig must not be moved once built.
    // The injector is declared last, so it is destroyed before the fakes it uses.
    Rig() {
        Services services;
        // Evaluated at each operation, not once, so setting clipboard_missing between calls
        // changes the next call's result, as the selection failure test relies on.
        services.open_clipboard = [this]() -> util::Result<std::shared_ptr<platform::Clipboard>> {
            if (clipboard_missing) return util::Error("clipboard unavailable");
            // Hands the injector the Rig's own fake, so the test sees every write and read the
            // injector makes.
            return std::shared_ptr<platform::Clipboard>(clipboard);
        };
        services.make_synth = synth.factory();
        services.desktop = desktop;
        services.clock = clock;
        services.lock = &lock;
        services.dispatch = &dispatch;
        injector = std::make_unique<Injector>(std::move(services));
        // The focused application reads the clipboard as the paste chord reaches it.
        synth.on_action([this](const std::string& action) {
            if (action == "click:v")
                util::ignore(clipboard->paste_into_app(), "the test checks what the clipboard gives");
        });
    }

    // ManualClock records each requested sleep without waiting; converting them to milliseconds
    // lets tests compare against ms literals.
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::vector<std::chrono::milliseconds> out;
        for (auto d : clock->sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        return out;
    }

    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    // When true, open_clipboard fails with "clipboard unavailable" instead of returning the fake.
    bool clipboard_missing = false;
    testing::FakeKeySynth synth;
    std::shared_ptr<testing::FakeDesktop> desktop = std::make_shared<testing::FakeDesktop>();
    std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
    // Owned here and passed by pointer so a test can poison it before the injector uses it.
    InjectLock lock;
    // Left empty until a test sets it; until then key actions run on the calling thread, as the
    // dispatch test shows.
    util::OnceCell<MainDispatch> dispatch;
    std::unique_ptr<Injector> injector;
};

// The plain paste chord: press Command, click v, release Command.
const Strings kPasteKeys{"down:Command", "click:v", "up:Command"};

// The lock is poisoned, yet empty text succeeds, so inject_text must return before taking the
// lock, creating a synth or touching the clipboard.
TEST(Inject, EmptyTextTouchesNothingAndNeedsNoLock) {
    Rig rig;
    poison(rig.lock);
    EXPECT_TRUE(rig.injector->inject_text("", false).ok());
    EXPECT_TRUE(rig.synth.entries().empty());
    EXPECT_TRUE(rig.clipboard->writes().empty());
}

TEST(Inject, PasteRestoresWhatTheClipboardHeld) {
    const platform::ClipboardImage image{2, 3, "png-bytes"};
    struct Case {
        const char* name;
        Contents before;
        std::string restore_write;
    };
    // The restore write shows which form the fake received; an empty clipboard is restored by a
    // clear, not by writing nothing.
    const Case cases[] = {
        {"html with plain", {"plain", "<b>bold</b>", std::nullopt}, "html:<b>bold</b>|plain"},
        {"plain only", {"plain", std::nullopt, std::nullopt}, "text:plain"},
        {"image", {std::nullopt, std::nullopt, image}, "image:2x3"},
        {"empty", {}, "clear"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.clipboard->set(c.before);
        ASSERT_TRUE(rig.injector->inject_text("hello", false).ok());
        // Exactly two writes: the dictated text marked private, then the previous contents.
        EXPECT_EQ(rig.clipboard->writes(), (Strings{"private-text:hello", c.restore_write}));
        EXPECT_EQ(rig.clipboard->contents(), c.before);
        EXPECT_EQ(rig.synth.actions(), kPasteKeys);
        // A 50 ms settle before the chord and a 400 ms grace after it. The default handler reads
        // at once, so nothing extends the grace.
        EXPECT_EQ(rig.sleeps(), (std::vector<std::chrono::milliseconds>{50ms, 400ms}));
    }
}

// The previous owner listed three forms with their own types and formats; all of them come back in
// one items write, in listed order, byte for byte.
TEST(Inject, PasteGivesBackEveryFormTheOwnerListedAndKeepsTheTextOutOfHistories) {
    const std::vector<platform::ClipboardItem> forms{
        {"text/uri-list", "text/uri-list", 8, "file:///home/u/a.txt\r\n"},
        {"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8, "copy\nfile:///home/u/a.txt"},
        {"application/x-sheet-cells", "CELLS", 32, std::string("\x01\0\0\0\x02\0\0\0", 8)},
    };
    Rig rig;
    rig.clipboard->set_items(forms);
    std::optional<std::string> pasted;
    bool private_while_pasted = false;
    rig.synth.on_action([&](const std::string& action) {
        if (action != "click:v") return;
        // Recorded at the moment of the read, to show the text was still marked private while the
        // target pasted it.
        private_while_pasted = rig.clipboard->marked_private();
        pasted = rig.clipboard->paste_into_app();
    });
    ASSERT_TRUE(rig.injector->inject_text("hello", false).ok());
    EXPECT_EQ(pasted, "hello");
    EXPECT_TRUE(private_while_pasted);
    EXPECT_EQ(
        rig.clipboard->writes(),
        (Strings{"private-text:hello", "items:text/uri-list,x-special/gnome-copied-files,application/x-sheet-cells"}));
    EXPECT_EQ(rig.clipboard->items(), forms);
    // The private mark does not outlive the restore.
    EXPECT_FALSE(rig.clipboard->marked_private());
}

TEST(Inject, ClipboardComesBackOnceTheTargetHasReadTheTextAndUnreadTextIsTyped) {
    using Ms = std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::optional<Ms> read_after;  // after the paste chord; none: never read
        bool read_before_chord;        // a clipboard manager looks at the text as it arrives
        Ms restored_after;
    };
    // restored_after is measured from the chord. A read at 1000 ms restores at 1000 ms. A read at
    // 380 ms still waits for the 400 ms floor. With no read the wait ends at 12000 ms and the text
    // is typed.
    const Case cases[] = {
        {"read at once", 0ms, false, 400ms},
        {"read late", 1000ms, false, 1000ms},
        {"read just before the floor", 380ms, false, 400ms},
        {"read after the delivery returned", 2500ms, false, 2500ms},
        {"read just before the limit", 11900ms, false, 11900ms},
        {"never read", std::nullopt, false, 12000ms},
        {"only a manager read it, before the chord", std::nullopt, true, 12000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        Rig rig;
        rig.clipboard->set({"mine", std::nullopt, std::nullopt});
        std::optional<std::chrono::steady_clock::time_point> chord_at, typed_at;
        std::optional<std::string> pasted;
        // The first served query happens before the chord, where only a clipboard manager can
        // look; it never counts as the target's read.
        std::atomic<bool> first_query = true;
        rig.synth.on_action([&](const std::string& action) {
            if (action == "click:v") chord_at = rig.clock->now();
            if (action == "type:hello") typed_at = rig.clock->now();
        });
        // Runs each time the fake serves a query. From the second query on, it simulates the
        // target reading once the manual clock is read_after past the chord, at most once.
        rig.clipboard->on_served_query([&] {
            if (first_query.exchange(false)) {
                if (c.read_before_chord) util::ignore(rig.clipboard->paste_into_app(), "a manager's copy");
                return;
            }
            if (c.read_after && !pasted && rig.clock->now() - *chord_at >= *c.read_after) {
                pasted = rig.clipboard->paste_into_app();
            }
        });
        const auto delivered = rig.injector->inject_text("hello", false);
        ASSERT_TRUE(delivered.ok());
        // Inserted only when the target read it before the call returned.
        const bool read_in_call = c.read_after && *c.read_after < inject::PASTE_WAIT_IN_CALL;
        EXPECT_EQ(delivered.value(), read_in_call ? inject::Delivery::Inserted : inject::Delivery::AwaitingRead);
        // Bounded in real time; the background wait itself advances only the manual clock.
        ASSERT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 10s));  // a wait in the background
        ASSERT_TRUE(chord_at.has_value());
        EXPECT_EQ(rig.clipboard->contents().text, "mine");
        const bool unread = !c.read_after;
        EXPECT_EQ(logs.has("WARN", "corvane_lib::inject",
                           "the focused application did not read the pasted text; typing it instead"),
                  unread);
        if (unread) {
            // Typed once, after the clipboard was given back: a late read gets the user's text.
            EXPECT_EQ(rig.synth.actions(), (Strings{"down:Command", "click:v", "up:Command", "type:hello"}));
            ASSERT_TRUE(typed_at.has_value());
            // Typing happens at the restore moment, for example 12000 ms after the chord when
            // nothing read the text.
            EXPECT_EQ(std::chrono::duration_cast<Ms>(*typed_at - *chord_at), c.restored_after);
            EXPECT_EQ(rig.clipboard->writes(), (Strings{"private-text:hello", "text:mine"}));
        } else {
            EXPECT_EQ(pasted, "hello");
            // The clock stops where the restore happened: 400 ms for a read at 380 ms, 2500 ms for
            // a read at 2500 ms.
            EXPECT_EQ(std::chrono::duration_cast<Ms>(rig.clock->now() - *chord_at), c.restored_after);
            EXPECT_EQ(rig.synth.actions(), kPasteKeys);
        }
    }
}

TEST(Inject, FollowingDictationIsNotHeldUpAndTheClipboardComesBackOnce) {
    testing::LogCapture logs;
    Rig rig;
    rig.clipboard->set({"mine", std::nullopt, std::nullopt});
    // The target ignores the first paste and takes the second.
    rig.synth.on_action([&](const std::string& action) {
        if (action == "click:v" && rig.clipboard->contents().text == "second") {
            util::ignore(rig.clipboard->paste_into_app(), "the test checks the clipboard's writes");
        }
    });
    // The background wait for the first text's reader is held until the second is delivered.
    const auto test_thread = std::this_thread::get_id();
    std::latch second_done(1);
    // Only the background thread blocks here, so the first delivery's wait cannot finish on its
    // own before the second delivery.
    rig.clipboard->on_served_query([&] {
        if (std::this_thread::get_id() != test_thread) second_done.wait();
    });
    ASSERT_TRUE(rig.injector->inject_text("first", false).ok());
    ASSERT_TRUE(rig.injector->inject_text("second", false).ok());
    second_done.count_down();
    ASSERT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 10s));
    // The clipboard is restored once per delivery, and "type:first" comes before the second chord.
    // The second delivery settles the first's pending wait before pasting, and the held background
    // wait adds nothing.
    EXPECT_EQ(rig.clipboard->writes(),
              (Strings{"private-text:first", "text:mine", "private-text:second", "text:mine"}));
    EXPECT_EQ(rig.synth.actions(), (Strings{"down:Command", "click:v", "up:Command", "type:first", "down:Command",
                                            "click:v", "up:Command"}));
    EXPECT_EQ(logs.count_containing("did not read the pasted text"), 1u);
    EXPECT_EQ(rig.clipboard->contents().text, "mine");
}

// Another application copies during the paste; the injector keeps that newer copy, writes no
// restore and logs the takeover once.
TEST(Inject, ACopyMadeBeforeTheTargetReadIsKept) {
    testing::LogCapture logs;
    Rig rig;
    rig.clipboard->set({"old", std::nullopt, std::nullopt});
    rig.synth.on_action([&](const std::string& action) {
        if (action == "click:v") rig.clipboard->copy_from_app({"newer copy", std::nullopt, std::nullopt});
    });
    ASSERT_TRUE(rig.injector->inject_text("hello", false).ok());
    EXPECT_EQ(rig.clipboard->contents().text, "newer copy");
    EXPECT_EQ(rig.clipboard->writes(), (Strings{"private-text:hello"}));
    EXPECT_EQ(rig.synth.actions(), kPasteKeys);
    EXPECT_EQ(logs.count_containing("another program took the clipboard over"), 1u);
}

// finish_pending restores and types at once, although the background wait is still blocked.
// Releasing that wait afterwards adds no further write.
TEST(Inject, QuittingGivesTheClipboardBackAtOnce) {
    Rig rig;
    rig.clipboard->set({"mine", std::nullopt, std::nullopt});
    rig.synth.on_action([](const std::string&) {});  // the target reads nothing
    const auto test_thread = std::this_thread::get_id();
    std::latch quit(1);
    rig.clipboard->on_served_query([&] {
        if (std::this_thread::get_id() != test_thread) quit.wait();  // holds the background wait
    });
    ASSERT_TRUE(rig.injector->inject_text("hello", false).ok());
    rig.injector->finish_pending();
    EXPECT_EQ(rig.clipboard->contents().text, "mine");
    EXPECT_EQ(rig.synth.actions(), (Strings{"down:Command", "click:v", "up:Command", "type:hello"}));
    quit.count_down();
    ASSERT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(rig.clipboard->writes(), (Strings{"private-text:hello", "text:mine"}));
}

// The frontmost application changes between chord and restore, so the unread text is dropped
// rather than typed into the new one.
TEST(Inject, UnreadTextIsNotTypedIntoAnotherApplication) {
    testing::LogCapture logs;
    Rig rig;
    rig.desktop->set_frontmost("org.gnome.gedit");
    rig.synth.on_action([&](const std::string& action) {
        if (action == "click:v") rig.desktop->set_frontmost("org.chat.Client");  // the user switched away
    });
    ASSERT_TRUE(rig.injector->inject_text("hello", false).ok());
    ASSERT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(rig.synth.actions(), kPasteKeys);
    EXPECT_TRUE(logs.has("WARN", "corvane_lib::inject",
                         "the focused application did not read the pasted text, and the focus has moved since; the "
                         "text was not delivered"));
}

// An owner that will not hand over its contents gets no write at all. A Command release still goes
// out before typing, and read_selection fails rather than touch that clipboard.
TEST(Inject, AnOwnerThatCannotBeReadKeepsItsClipboardAndTheTextIsTyped) {
    testing::LogCapture logs;
    Rig rig;
    rig.clipboard->own_silently();
    ASSERT_TRUE(rig.injector->inject_text("hello", false).ok());
    EXPECT_EQ(rig.synth.actions(), (Strings{"up:Command", "type:hello"}));
    EXPECT_TRUE(rig.clipboard->writes().empty());
    EXPECT_TRUE(rig.clipboard->silent_owner());
    EXPECT_EQ(logs.count_containing("the program that owns the clipboard did not hand over its contents"), 1u);

    auto selection = rig.injector->read_selection();
    ASSERT_FALSE(selection.ok());
    EXPECT_TRUE(rig.clipboard->writes().empty());
}

// Each case breaks one step of the paste; all fall back to typing, and the clipboard is given back
// without the grace sleep.
TEST(Inject, FailedPasteRestoresAtOnceReleasesCommandAndTypes) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> break_paste;
        std::string cause;
    };
    const Case cases[] = {
        {"paste key refused", [](Rig& r) { r.synth.fail_action("click:v", "key refused"); }, "key refused"},
        {"clipboard write fails", [](Rig& r) { r.clipboard->fail_writes("write refused"); }, "write refused"},
        {"no clipboard", [](Rig& r) { r.clipboard_missing = true; }, "clipboard unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs("warn");
        Rig rig;
        rig.clipboard->set({"mine", std::nullopt, std::nullopt});
        c.break_paste(rig);
        ASSERT_TRUE(rig.injector->inject_text("hello", false).ok());
        EXPECT_TRUE(logs.has("WARN", "corvane_lib::inject",
                             "paste injection failed (" + c.cause + "); falling back to keystrokes"));
        // No 400 ms grace: the only sleep is the typing pause (and the settle before a paste key).
        const auto sleeps = rig.sleeps();
        // The last sleep is the 8 ms typing pause after the typed chunk.
        EXPECT_EQ(sleeps.back(), 8ms);
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 400ms), 0);
        EXPECT_EQ(rig.synth.actions().back(), "type:hello");
        const Strings actions = rig.synth.actions();
        // Command is released right before typing, so the typed text is not combined with a held
        // modifier.
        EXPECT_EQ(actions[actions.size() - 2], "up:Command");
        rig.clipboard->fail_writes(std::nullopt);
        // With no clipboard nothing was replaced, so there is nothing to check.
        if (!rig.clipboard_missing) {
            EXPECT_EQ(rig.clipboard->contents().text, "mine");
        }
    }
}

// The synth cannot be created, so no fallback remains and the error is the result.
TEST(Inject, TypingFailureIsTheResult) {
    Rig rig;
    rig.synth.fail_creation("no XTEST");
    auto result = rig.injector->inject_text("hello", false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().outer(), "no XTEST");
}

// With the second argument true the text is only typed and the clipboard is never written.
TEST(Inject, KeystrokesSplitLinesAndChunksByScalarValue) {
    const std::string e_acute = "\xC3\xA9";
    std::string thirty_three_accents;
    for (int i = 0; i < 33; ++i) thirty_three_accents += e_acute;
    struct Case {
        std::string text;
        Strings actions;
    };
    // Newlines become Return clicks with no empty chunks. Other text is typed in chunks of 32
    // scalar values: 70 characters give 32, 32 and 6. Thirty-three two-byte accents give a 64-byte
    // chunk and then one accent.
    const Case cases[] = {
        {"a\n\nb", {"type:a", "click:Return", "click:Return", "type:b"}},
        {"a\n", {"type:a", "click:Return"}},
        {std::string(64, 'x'), {"type:" + std::string(32, 'x'), "type:" + std::string(32, 'x')}},
        {std::string(70, 'y'), {"type:" + std::string(32, 'y'), "type:" + std::string(32, 'y'), "type:yyyyyy"}},
        {thirty_three_accents, {"type:" + thirty_three_accents.substr(0, 64), "type:" + e_acute}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rig rig;
        ASSERT_TRUE(rig.injector->inject_text(c.text, true).ok());
        EXPECT_EQ(rig.synth.actions(), c.actions);
        const auto chunks =
            std::count_if(c.actions.begin(), c.actions.end(), [](auto& a) { return a.starts_with("type:"); });
        // One 8 ms pause follows each typed chunk and no other sleep happens.
        EXPECT_EQ(rig.sleeps(), std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(chunks), 8ms));
        EXPECT_TRUE(rig.clipboard->writes().empty());
    }
}

TEST(Inject, KeyActionsRunOnTheMainThreadOnceDispatchIsSet) {
    Rig rig;
    ASSERT_TRUE(rig.injector->inject_text("before", true).ok());
    EXPECT_EQ(rig.synth.entries().back().thread, std::this_thread::get_id());

    testing::FakeMainLoop loop;
    rig.dispatch.set(loop.dispatch());
    ASSERT_TRUE(rig.injector->inject_text("after", false).ok());
    for (const auto& entry : rig.synth.entries()) {
        // Skips the synth's creation and the typing done before dispatch was set.
        if (entry.action == "type:before" || entry.action == "create") continue;
        EXPECT_EQ(entry.thread, loop.thread_id()) << entry.action;
    }

    // Already on the main thread: in place, never posted (waiting for itself would hang).
    std::promise<bool> ran_in_place;
    ASSERT_TRUE(loop.dispatch()
                    .post([&] {
                        // After refuse, any post fails, so a successful on_main here proves it ran
                        // in place.
                        loop.refuse("posted from the main thread");
                        ran_in_place.set_value(rig.injector->on_main([] { return util::ok(); }).ok());
                    })
                    .ok());
    EXPECT_TRUE(ran_in_place.get_future().get());
}

TEST(Inject, DispatchFailuresAreReported) {
    Rig rig;
    testing::FakeMainLoop loop;
    rig.dispatch.set(loop.dispatch());
    // Every later post fails; the error reaches inject_text with a dispatch prefix.
    loop.refuse("event loop gone");
    auto refused = rig.injector->inject_text("x", true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().outer(), "main-thread dispatch failed: event loop gone");
}

TEST(Inject, ActionWhoseWaiterGaveUpNeverRuns) {
    Rig rig;
    testing::FakeMainLoop loop;
    rig.dispatch.set(loop.dispatch());
    // Holding the loop queues posted actions without running them.
    loop.hold(true);
    auto delivery = std::async(std::launch::async, [&] { return rig.injector->inject_text("late", true); });
    ASSERT_TRUE(loop.wait_queued(1));
    // The waiter's timeout runs on the manual clock, so advancing 10 s makes it give up with "main
    // thread did not respond".
    rig.clock->advance(10s);
    auto result = delivery.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().outer(), "main thread did not respond");
    // Running the action after its waiter gave up records nothing, not even the synth's creation.
    loop.run_queued();
    EXPECT_TRUE(rig.synth.entries().empty());
}

TEST(Inject, SecondDeliveryWaitsUntilTheFirstHasRestoredTheClipboard) {
    Rig rig;
    rig.clipboard->set({"mine", std::nullopt, std::nullopt});
    std::latch in_paste(1), let_go(1);
    rig.synth.on_action([&](const std::string& action) {
        if (action != "click:v") return;
        if (rig.clipboard->contents().text == "first") {
            in_paste.count_down();
            let_go.wait();
        }
        util::ignore(rig.clipboard->paste_into_app(), "the test checks the clipboard's writes");
    });
    auto first = std::async(std::launch::async, [&] { return rig.injector->inject_text("first", false); });
    in_paste.wait();
    auto second = std::async(std::launch::async, [&] { return rig.injector->inject_text("second", false); });
    // The second delivery is still blocked 50 ms in real time while the first is held inside its
    // paste.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    let_go.count_down();
    ASSERT_TRUE(first.get().ok());
    ASSERT_TRUE(second.get().ok());
    // Writes never interleave: each delivery restores "mine" before the next writes its text.
    EXPECT_EQ(rig.clipboard->writes(),
              (Strings{"private-text:first", "text:mine", "private-text:second", "text:mine"}));
}

TEST(Inject, PoisonedLockFailsBothOperations) {
    Rig rig;
    poison(rig.lock);
    EXPECT_EQ(rig.injector->inject_text("x", false).error().outer(), "inject lock poisoned");
    EXPECT_EQ(rig.injector->read_selection().error().outer(), "inject lock poisoned");
}

// The copy chord makes the application own the clipboard with the selection. That text is returned
// as it is, whitespace included, and every prior form, HTML too, is restored.
TEST(InjectSelection, ReadsWhatTheNewOwnerCopiedAndRestores) {
    Rig rig;
    rig.clipboard->set({"mine", "<i>mine</i>", std::nullopt});
    rig.synth.on_action([&](const std::string& action) {
        if (action == "click:c") rig.clipboard->copy_from_app({" selected text ", std::nullopt, std::nullopt});
    });
    auto selection = rig.injector->read_selection();
    ASSERT_TRUE(selection.ok());
    EXPECT_EQ(*selection, " selected text ");
    EXPECT_EQ(rig.synth.actions(), (Strings{"down:Command", "click:c", "up:Command"}));
    EXPECT_EQ(rig.clipboard->contents(), (Contents{"mine", "<i>mine</i>", std::nullopt}));
}

// Only a new owner with non-empty text counts as a selection; otherwise the result is empty once
// the deadline passes.
TEST(InjectSelection, NothingCopiedGivesEmptyAfterTheDeadline) {
    struct Case {
        const char* name;
        std::function<void(FakeClipboard&)> on_copy;
    };
    const Case cases[] = {
        {"nothing selected", [](FakeClipboard&) {}},
        // A clipboard manager puts the old text back without a new owner: not a selection.
        {"manager refills",
         [](FakeClipboard& c) {
             c.set({"mine", std::nullopt, std::nullopt});
         }},
        {"new owner with empty text",
         [](FakeClipboard& c) {
             c.copy_from_app({"", std::nullopt, std::nullopt});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.clipboard->set({"mine", std::nullopt, std::nullopt});
        rig.synth.on_action([&](const std::string& action) {
            if (action == "click:c") c.on_copy(*rig.clipboard);
        });
        const auto start = rig.clock->now();
        auto selection = rig.injector->read_selection();
        ASSERT_TRUE(selection.ok());
        EXPECT_EQ(*selection, "");
        // The deadline is 600 ms of manual time, polled as twelve 50 ms sleeps.
        EXPECT_EQ(rig.clock->now() - start, 600ms);
        EXPECT_EQ(rig.sleeps(), std::vector<std::chrono::milliseconds>(12, 50ms));
        EXPECT_EQ(rig.clipboard->contents().text, "mine");
    }
}

TEST(InjectSelection, FailuresAreReturnedWithTheClipboardRestored) {
    Rig rig;
    rig.clipboard->set({"mine", std::nullopt, std::nullopt});
    rig.synth.fail_action("click:c", "copy refused");
    // The copy failure is returned as it is, after the clipboard was given back.
    EXPECT_EQ(rig.injector->read_selection().error().outer(), "copy refused");
    EXPECT_EQ(rig.clipboard->contents().text, "mine");

    // Now opening the clipboard fails; its error is returned as it is.
    rig.clipboard_missing = true;
    EXPECT_EQ(rig.injector->read_selection().error().outer(), "clipboard unavailable");
}

TEST(InjectTerminals, ChordsNeverInterruptATerminal) {
    struct Case {
        std::optional<std::string> app;
        Strings paste_actions;  // for inject_text("hi")
        Strings copy_actions;   // for read_selection(); none: it fails, saying why
        bool clipboard_used;
    };
    // The chords with Shift added inside Command, used for the listed terminal classes.
    const Strings shifted_paste{"down:Command", "down:Shift", "click:v", "up:Shift", "up:Command"};
    const Strings shifted_copy{"down:Command", "down:Shift", "click:c", "up:Shift", "up:Command"};
    const Strings copy{"down:Command", "click:c", "up:Command"};
    // No frontmost application, or a non-terminal one, gets the plain chords. The first two
    // terminal classes get typing only: no clipboard use, and read_selection fails with a message.
    std::vector<Case> cases{
        {std::nullopt, kPasteKeys, copy, true},
        {"org.gnome.gedit", kPasteKeys, copy, true},
        {"XTerm", {"type:hi"}, {}, false},
        {"URxvt", {"type:hi"}, {}, false},
    };
    // Window classes as the terminals set them (Debian 12), in any case.
    for (const char* terminal : {"qterminal", "Lxterminal", "Mate-terminal", "Terminator", "Tilix", "Sakura",
                                 "st-256color", "kitty", "Alacritty", "Xfce4-terminal", "konsole", "Gnome-terminal",
                                 "org.wezfurlong.wezterm", "Guake", "Tilda", "terminology", "GNOME-TERMINAL"}) {
        // Class names are matched in any letter case, as the two capitalisations of one name show.
        cases.push_back({terminal, shifted_paste, shifted_copy, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app.value_or("(none)"));
        Rig paste_rig;
        paste_rig.desktop->set_frontmost(c.app);
        ASSERT_TRUE(paste_rig.injector->inject_text("hi", false).ok());
        EXPECT_EQ(paste_rig.synth.actions(), c.paste_actions);
        EXPECT_EQ(paste_rig.clipboard->writes().empty(), !c.clipboard_used);

        Rig copy_rig;
        copy_rig.desktop->set_frontmost(c.app);
        auto selection = copy_rig.injector->read_selection();
        EXPECT_EQ(copy_rig.synth.actions(), c.copy_actions);
        EXPECT_EQ(copy_rig.clipboard->writes().empty(), !c.clipboard_used);
        if (c.copy_actions.empty()) {
            ASSERT_FALSE(selection.ok());
            EXPECT_EQ(selection.error().outer(),
                      "the selection in " + *c.app + " cannot be read; select the text in another application");
        } else {
            EXPECT_TRUE(selection.ok());
        }
    }
}

// After the shifted paste fails, Shift and Command are released again before the text is typed, so
// neither stays held.
TEST(InjectTerminals, FailedShiftedPasteReleasesShiftToo) {
    Rig rig;
    rig.desktop->set_frontmost("konsole");
    rig.synth.fail_action("click:v", "refused");
    ASSERT_TRUE(rig.injector->inject_text("hi", false).ok());
    EXPECT_EQ(rig.synth.actions(), (Strings{"down:Command", "down:Shift", "click:v", "up:Shift", "up:Command",
                                            "up:Shift", "up:Command", "type:hi"}));
}

}  // namespace
}  // namespace corvane::inject
