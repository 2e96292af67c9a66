// The user's clipboard around a dictation, against other X clients on a private Xvfb: every
// form an owner offers comes back byte for byte, the dictation carries the hint that clipboard
// histories skip, a target that pastes late still gets the dictation, and at the end the
// clipboard goes to the clipboard manager.
#include <gtest/gtest.h>

#include "fakes/fake_main_loop.h"
#include "fakes/log_capture.h"
#include "inject.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_services.h"
#include "support/child_process.h"
#include "support/gtk_target.h"
#include "support/x_delivery.h"
#include "support/x_session.h"
#include "support/x_target_session.h"
#include "util/thread.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvane::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;
using Items = std::vector<ClipboardItem>;

// One folder per test process, named after its process id, so parallel runs do not share files.
// The global environment removes it when the program ends.
std::filesystem::path forms_dir() {
    return std::filesystem::temp_directory_path() / ("corvane-clipboard-forms-" + std::to_string(::getpid()));
}

// One X server and one target window for the whole program.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(
    new testing::XTargetEnvironment({}, [] { std::filesystem::remove_all(forms_dir()); }));

testing::XTargetSession& session() { return testing::XTargetEnvironment::session(); }
const std::string& display() { return testing::XTargetEnvironment::display(); }

// Reads CLIPBOARD in the given target through xclip, a separate X client on the test's display.
std::optional<std::string> xclip_out(const std::string& target) {
    return testing::run_program({"xclip", "-selection", "clipboard", "-o", "-t", target}, display());
}

// The clipboard peer program in one of its roles, stopped by its id when destroyed.
class Peer : public testing::ChildProcess {
public:
    // Puts the peer program's path first, so the arguments given are its role followed by that
    // role's parameters.
    explicit Peer(std::vector<std::string> args) : ChildProcess(options(std::move(args))) {}

private:
    static Options options(std::vector<std::string> args) {
        args.insert(args.begin(), CORVANE_X_CLIPBOARD_PEER);
        return {.argv = std::move(args), .read = ChildProcess::Options::Read::standard_output};
    }
};

// Two lowercase hex digits per byte, high half first: byte 200 gives digits[12] and digits[8],
// "c8". This matches the form in which the manager peer prints saved bytes.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Writes each item's bytes to a file and gives the peer's "own" arguments for them.
std::vector<std::string> own_args(const Items& items, const std::vector<std::string>& refused = {}) {
    // Static, so files written by earlier calls in the same process are not overwritten while a
    // peer may still read them.
    static int counter = 0;
    std::filesystem::create_directories(forms_dir());
    std::vector<std::string> args{"own"};
    for (const ClipboardItem& item : items) {
        const auto path = forms_dir() / std::to_string(counter++);
        // Binary mode keeps "\r\n" and zero bytes exactly as given.
        std::ofstream(path, std::ios::binary) << item.bytes;
        // Four arguments per form: target, type, unit size in bits, and the file that holds its
        // bytes.
        args.insert(args.end(), {item.target, item.type, std::to_string(item.unit_bits), path.string()});
    }
    // A refused form gets "refuse" in place of a file, so the peer offers that target but will not
    // hand it over.
    for (const std::string& target : refused) args.insert(args.end(), {target, target, "8", "refuse"});
    return args;
}

using Delivery = testing::XDelivery;

// Files copied in a file manager, and a spreadsheet's own form with 32-bit units.
const Items kCopiedFiles{
    {"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8, "copy\nfile:///home/user/report.odt"},
    {"text/uri-list", "text/uri-list", 8, "file:///home/user/report.odt\r\n"},
    {"application/x-corvane-cells", "CORVANE_CELLS", 32, std::string("\x01\x00\x00\x00\xFE\xFF\xFF\x7F", 8)},
    {"application/x-corvane-marks", "CORVANE_MARKS", 16, std::string("\x01\x02\x03\x04", 4)},
    {"UTF8_STRING", "UTF8_STRING", 8, "/home/user/report.odt"},  // read first, still offered last
};

TEST(X11ClipboardForms, EveryFormComesBackByteForByteAfterADictation) {
    auto& target = *session().target;
    target.clear_texts();
    ASSERT_TRUE(target.focus(GTK_WIDGET(target.entry())));
    // The peer owns the clipboard with the copied-files forms plus one form it refuses to hand
    // over, and prints "ready" once it owns it.
    Peer owner(own_args(kCopiedFiles, {"application/x-unreadable"}));
    ASSERT_EQ(owner.line(), "ready");
    testing::LogCapture logs("debug");

    Delivery delivery;
    ASSERT_TRUE(delivery.injector->inject_text("dictated words", false).ok());
    EXPECT_TRUE(testing::eventually([&] { return target.entry_text() == "dictated words"; })) << target.entry_text();
    // The dictation takes the clipboard, so the peer reports losing ownership. The later reads
    // show the user's forms were put back.
    EXPECT_EQ(owner.line(), "lost");

    // Read by another X client: the same forms, in the owner's order, with their types and units.
    auto reader = X11Clipboard::start();
    ASSERT_TRUE(reader.ok());
    // Compares target, type, unit size and bytes of every form, in the order the owner offered
    // them. The unreadable form is absent and only logged.
    EXPECT_EQ((*reader)->read_all(), kCopiedFiles);
    EXPECT_EQ(xclip_out("text/uri-list"), "file:///home/user/report.odt\r\n");
    EXPECT_TRUE(logs.has("DEBUG", "corvane_lib::inject",
                         "clipboard form application/x-unreadable left out: the owner did not hand it over"));
}

TEST(X11ClipboardForms, TextHtmlAndImagesStayTheCaseTheyWere) {
    auto& target = *session().target;
    target.clear_texts();
    ASSERT_TRUE(target.focus(GTK_WIDGET(target.entry())));
    // The explicit length of 24 keeps the embedded zero bytes, which the string would otherwise
    // end at.
    std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x02\0\0\0\x03", 24);
    png += std::string(64, '\x11');
    target.own_clipboard({{"text/html", "<b>rich</b>"}, {"UTF8_STRING", "rich"}, {"image/png", png}});

    Delivery delivery;
    ASSERT_TRUE(delivery.injector->inject_text("spoken", false).ok());
    EXPECT_TRUE(testing::eventually([&] { return target.entry_text() == "spoken"; }));
    auto reader = X11Clipboard::start();
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ((*reader)->read_html(), "<b>rich</b>");
    EXPECT_EQ((*reader)->read_text(), "rich");
    EXPECT_EQ((*reader)->read_image(), (ClipboardImage{2, 3, png}));
}

TEST(X11ClipboardForms, LargeFormsTravelInIncrementsBothWays) {
    // 3u << 20 is 3,145,728 bytes, more than one transfer carries, so both writing and reading go
    // through increments. The changing byte pattern makes a lost or repeated piece show in the
    // comparison.
    std::string big(3u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    const Items items{{"application/x-corvane-big", "application/x-corvane-big", 8, big},
                      {"text/plain", "TEXT", 8, "small"}};
    auto writer = X11Clipboard::start();
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->write_all(items).ok());
    EXPECT_EQ(xclip_out("application/x-corvane-big"), big);  // xclip reads increments

    auto reader = X11Clipboard::start();
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ((*reader)->read_all(), items);
    // Reads of our own clipboard are no pastes; those of other programs are.
    EXPECT_EQ((*writer)->served_reads(), 3u);
}

TEST(X11ClipboardForms, DictationCarriesTheHistoryHintAndTheUserContentDoesNot) {
    auto clipboard = X11Clipboard::start();
    ASSERT_TRUE(clipboard.ok());
    // Writes the dictation together with the hint target that clipboard histories skip.
    ASSERT_TRUE((*clipboard)->write_private_text("a secret dictation").ok());
    EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(xclip_out("UTF8_STRING"), "a secret dictation");
    const auto after_hint_and_text = (*clipboard)->served_reads();
    // Reading the hint did not count as a served read; only the UTF8_STRING read did.
    EXPECT_EQ(after_hint_and_text, 1u);  // the hint is no paste

    // Content written back for the user must not carry the hint: TARGETS lists the user's forms
    // and not the hint.
    ASSERT_TRUE((*clipboard)->write_all(kCopiedFiles).ok());
    const auto listed = xclip_out("TARGETS");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->find("x-kde-passwordManagerHint"), std::string::npos) << *listed;
    EXPECT_NE(listed->find("text/uri-list"), std::string::npos) << *listed;
}

TEST(X11ClipboardTiming, LateReadersGetTheDictationAndTheUserContentComesBackAfterwards) {
    // Delays in milliseconds before the peer pastes, both given after the dictation has been
    // injected. The peer must still get the dictation, and the user's copy must return afterwards.
    for (const char* delay : {"2500", "8000"}) {
        SCOPED_TRACE(delay);
        session().target->own_clipboard({{"UTF8_STRING", "the user's copy"}});
        ASSERT_TRUE(testing::eventually([&] { return xclip_out("UTF8_STRING") == "the user's copy"; }));
        Peer late({"late-reader", delay});
        ASSERT_EQ(late.line(), "ready");
        Delivery delivery;

        ASSERT_TRUE(delivery.injector->inject_text("late dictation", false).ok());
        EXPECT_EQ(late.line(30s), "pasted late dictation");
        EXPECT_TRUE(testing::eventually([&] { return xclip_out("UTF8_STRING") == "the user's copy"; }, 10s));
    }
}

// The target's entry ignores the paste chord, as some programs do, while this lives.
class IgnoredPastes {
public:
    // Connects on the target's GTK thread through call(). The handler stops every paste-clipboard
    // emission, so the entry never takes text from the clipboard.
    explicit IgnoredPastes(testing::GtkTarget& target) : target_(target) {
        handler_ = target_.call([&] {
            return g_signal_connect(target_.entry(), "paste-clipboard", G_CALLBACK(+[](GtkEntry* entry, gpointer) {
                                        g_signal_stop_emission_by_name(entry, "paste-clipboard");
                                    }),
                                    nullptr);
        });
    }
    // Disconnects on the same thread, so later tests see a target that pastes normally again.
    ~IgnoredPastes() {
        target_.call([&] {
            g_signal_handler_disconnect(target_.entry(), handler_);
            return 0;
        });
    }

private:
    testing::GtkTarget& target_;
    gulong handler_ = 0;
};

TEST(X11ClipboardTiming, TextTheTargetNeverReadsIsTypedOnce) {
    auto& target = *session().target;
    target.own_clipboard({{"UTF8_STRING", "the user's copy"}});
    ASSERT_TRUE(testing::eventually([&] { return xclip_out("UTF8_STRING") == "the user's copy"; }));
    target.clear_texts();
    ASSERT_TRUE(target.focus(GTK_WIDGET(target.entry())));
    IgnoredPastes ignored(target);
    testing::LogCapture logs;
    Delivery delivery;
    ASSERT_TRUE(delivery.injector->inject_text("never pasted", false).ok());
    // Waits up to 30 s for the injector to finish waiting for a reader that never comes and to
    // type the text instead.
    ASSERT_TRUE(util::wait_idle(std::chrono::steady_clock::now() + 30s));  // the wait for a late reader
    // The text appears exactly once, typed and never pasted, since the entry ignores pastes.
    EXPECT_EQ(target.entry_text(), "never pasted");
    EXPECT_TRUE(logs.has("WARN", "corvane_lib::inject",
                         "the focused application did not read the pasted text; typing it instead"));
    // A late paste now gives the user's copy, not the dictation a second time.
    EXPECT_EQ(xclip_out("UTF8_STRING"), "the user's copy");
}

// Who owns CLIPBOARD now, asked on a connection of the test's own.
Window clipboard_owner() {
    // Opens a connection of its own for each question and closes it again, so the answer does not
    // depend on any connection under test.
    Display* connection = XOpenDisplay(display().c_str());
    const Window owner = XGetSelectionOwner(connection, XInternAtom(connection, "CLIPBOARD", False));
    XCloseDisplay(connection);
    return owner;
}

TEST(X11ClipboardSave, HostileOwnersKeepTheirClipboardAndTheTextIsTyped) {
    auto& target = *session().target;
    // Owner behaviours the peer can play. For each one, saving must fail within the limit, the
    // dictation must still arrive by typing, and the owner must keep the clipboard.
    for (const char* kind : {"silent", "incr-stall", "incr-trickle", "no-targets", "junk-targets"}) {
        SCOPED_TRACE(kind);
        Peer owner({"hostile", kind});
        const auto ready = owner.line();
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("(nothing)");
        // The peer prints "ready " followed by its window id in decimal; the id starts after those
        // six characters.
        const Window owner_window = std::stoul(ready->substr(6));

        auto board = X11Clipboard::start();
        ASSERT_TRUE(board.ok());
        const auto began = std::chrono::steady_clock::now();
        auto saved = inject::save_clipboard(**board, began + inject::SAVE_LIMIT);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_FALSE(saved.ok());
        // 3.5 s bounds how long a hung owner may hold up a dictation before it gives up.
        EXPECT_LT(took, 3500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

        target.clear_texts();
        ASSERT_TRUE(target.focus(GTK_WIDGET(target.entry())));
        Delivery delivery;
        ASSERT_TRUE(delivery.injector->inject_text("typed past a hung owner", false).ok());
        EXPECT_TRUE(testing::eventually([&] { return target.entry_text() == "typed past a hung owner"; }))
            << target.entry_text();
        // The owner window is unchanged, so the typed dictation did not take the clipboard away
        // from the owner.
        EXPECT_EQ(clipboard_owner(), owner_window);
    }
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    // The second number in statm is the count of resident pages; it is multiplied by the page size
    // below.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(X11ClipboardServe, ReadersThatNeverTakeAPieceShareOneCopy) {
    const std::size_t size = 3u << 20;
    auto board = X11Clipboard::start();
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE((*board)
                    ->write_all({{"application/x-corvane-big", "application/x-corvane-big", 8, std::string(size, 'b')}})
                    .ok());
    const std::size_t before = resident_bytes();
    // 200 readers that start an incremental transfer of the 3 MiB form and never take a piece.
    Peer hogs({"incr-hogs", "200", "application/x-corvane-big"});
    const auto counted = hogs.line(30s);
    ASSERT_TRUE(counted.has_value());
    // Only MAX_TRANSFERS of the 200 are announced and the rest are refused. With 200 total, the
    // two numbers always add up to 200.
    EXPECT_EQ(*counted, "announced " + std::to_string(X11Clipboard::MAX_TRANSFERS) + " refused " +
                            std::to_string(200 - X11Clipboard::MAX_TRANSFERS));
    // std::min keeps the subtraction from wrapping around if memory shrank in between.
    const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    // Less than 1.5 times the form's size (about 4.5 MiB) of growth means the waiting readers
    // share one copy instead of holding one each.
    EXPECT_LT(grown, size + size / 2) << grown << " bytes";
}

// A requestor speaking the selection protocol directly, on a connection of its own.
class RawRequestor {
public:
    // A 1x1 window of its own on a connection of its own, to act as the requestor that owners
    // write their answers into.
    RawRequestor() : display_(XOpenDisplay(display().c_str())) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    }
    ~RawRequestor() {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }
    // Converts CLIPBOARD to `target` into `property`; true when the owner answered with it.
    bool convert(Atom target, Atom property, Time time = CurrentTime) {
        // Blocks until a SelectionNotify arrives and skips every other event, so it hangs if the
        // owner never answers.
        XConvertSelection(display_, atom("CLIPBOARD"), target, property, window_, time);
        XEvent event;
        do {
            XNextEvent(display_, &event);
        } while (event.type != SelectionNotify);
        return event.xselection.property != None;
    }
    // Xlib takes format-32 property data as an array of long, hence the vector of long.
    void put_longs(Atom property, Atom type, const std::vector<long>& values) {
        XChangeProperty(display_, window_, property, type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    }
    // Reads at most 1024 units and keeps the data only when its format is 32, which Xlib also
    // returns as longs. Any other format gives an empty vector.
    std::vector<long> longs(Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        std::vector<long> out;
        if (data != nullptr && format == 32)
            out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
        if (data != nullptr) XFree(data);
        return out;
    }
    std::string text(Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        // Only format-8 data becomes text; anything else gives an empty string.
        std::string out(data != nullptr ? reinterpret_cast<char*>(data) : "", format == 8 ? items : 0);
        if (data != nullptr) XFree(data);
        return out;
    }

private:
    Display* display_;
    Window window_ = None;
};

TEST(X11ClipboardServe, MultipleAnswersEachPairAndRefusesTheUnknownOnes) {
    auto board = X11Clipboard::start();
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE((*board)->write_text("fresh").ok());
    RawRequestor requestor;
    const Atom list = requestor.atom("TEST_PAIRS"), first = requestor.atom("TEST_FIRST"),
               second = requestor.atom("TEST_SECOND");
    // A MULTIPLE request lists pairs of target and property: UTF8_STRING into TEST_FIRST, and a
    // target that is not offered into TEST_SECOND.
    requestor.put_longs(list, requestor.atom("ATOM_PAIR"),
                        {static_cast<long>(requestor.atom("UTF8_STRING")), static_cast<long>(first),
                         static_cast<long>(requestor.atom("application/x-not-offered")), static_cast<long>(second)});
    ASSERT_TRUE(requestor.convert(requestor.atom("MULTIPLE"), list));
    // The owner answers the pair it can and writes None in place of the target it refuses, leaving
    // the other pair as it was.
    EXPECT_EQ(requestor.longs(list), (std::vector<long>{static_cast<long>(requestor.atom("UTF8_STRING")),
                                                        static_cast<long>(first), None, static_cast<long>(second)}));
    EXPECT_EQ(requestor.text(first), "fresh");
}

TEST(X11ClipboardServe, RequestsOlderThanTheOwnershipAreRefused) {
    auto board = X11Clipboard::start();
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE((*board)->write_text("fresh").ok());
    RawRequestor requestor;
    const Atom utf8 = requestor.atom("UTF8_STRING"), property = requestor.atom("TEST_TRANSFER");
    // A request time of 1 lies before this process took the clipboard, so the owner must refuse
    // it; CurrentTime is answered.
    EXPECT_FALSE(requestor.convert(utf8, property, 1));  // long before this process took the clipboard
    EXPECT_TRUE(requestor.convert(utf8, property));
}

TEST(X11ClipboardQuit, HandsTheClipboardToTheManager) {
    testing::LogCapture logs("debug");
    auto started = X11Clipboard::start();
    ASSERT_TRUE(started.ok());
    std::shared_ptr<X11Clipboard> board = std::move(started).value();

    session().target->own_clipboard({{"UTF8_STRING", "someone else's"}});
    ASSERT_TRUE(testing::eventually([&] { return xclip_out("UTF8_STRING") == "someone else's"; }));
    // Another client owns the clipboard, so there is nothing of ours to hand over.
    EXPECT_EQ(board->hand_over(1s), HandOver::NotOwner);

    ASSERT_TRUE(board->write_all(kCopiedFiles).ok());
    // Owning the clipboard but finding no manager gives NoManager and a debug line saying so.
    EXPECT_EQ(board->hand_over(1s), HandOver::NoManager);
    EXPECT_TRUE(logs.has("DEBUG", "corvane_lib::inject", "handing the clipboard over: no clipboard manager runs"));

    {
        Peer manager({"manager"});
        ASSERT_EQ(manager.line(), "ready");
        ::kill(manager.pid(), SIGSTOP);  // a manager that does not answer (killed as it is)
        const auto asked = std::chrono::steady_clock::now();
        // A stopped manager never answers: the hand-over gives up after the 300 ms limit, checked
        // loosely against 2 s.
        EXPECT_EQ(board->hand_over(300ms), HandOver::TimedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    }

    Peer manager({"manager"});
    ASSERT_EQ(manager.line(), "ready");
    EXPECT_EQ(board->hand_over(1s), HandOver::Saved);
    for (const ClipboardItem& item : kCopiedFiles) {
        // The manager prints one line per saved form, in the offered order, with the bytes in hex.
        EXPECT_EQ(manager.line(), "saved " + item.target + " " + item.type + " " + std::to_string(item.unit_bits) +
                                      " " + hex(item.bytes));
    }
    // Ends this process's clipboard; the reads that follow see the manager's copy, form for form.
    board.reset();  // this process's clipboard ends; the manager keeps the contents
    EXPECT_EQ(xclip_out("text/uri-list"), "file:///home/user/report.odt\r\n");
    auto reader = X11Clipboard::start();
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ((*reader)->read_all(), kCopiedFiles);
}

}  // namespace
}  // namespace corvane::platform::linux_x11
