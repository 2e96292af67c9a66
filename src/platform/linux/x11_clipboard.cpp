/*
 * Serves and reads the X11 CLIPBOARD selection from one dedicated thread that owns its own X
 * connection. Reading and writing calls from other threads lock call_mutex_, post a task through a
 * queue and a wake-up pipe, and wait, with a time limit, for the task to hand back its result
 * through a shared Reply. The serving thread loops over posted tasks, X events and deadlines. It
 * answers other programs' requests from the current offers, passes reads to Transfers, counts
 * foreign ownership changes reported by XFIXES, and hands the clipboard to a clipboard manager on
 * request. `start` builds everything; the destructor stops the thread and waits for it before it
 * frees the window and the pipe.
 */
#include "platform/linux/x11_clipboard.h"

#include "platform/linux/x11_clipboard_transfer.h"
#include "platform/linux/x11_display.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

namespace corvane::platform::linux_x11 {
namespace {

using std::chrono::steady_clock;

// Log target passed to every log::debug call below.
constexpr std::string_view kTarget = "corvane_lib::inject";

// The most (target, property) pairs a MULTIPLE request is answered for.
constexpr long MAX_MULTIPLE_PAIRS = 4096;
// How long a caller waits for the serving thread.
constexpr std::chrono::milliseconds CALL_LIMIT{3000};
// Forms that describe the clipboard or act on it instead of holding its contents.
constexpr std::array<std::string_view, 7> META_TARGETS{"TARGETS", "MULTIPLE",         "TIMESTAMP",      "SAVE_TARGETS",
                                                       "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};
// The forms the text, HTML and image reads use: read first, so that they are kept even when
// an owner with many slow forms runs out the time of `read_all`.
constexpr std::array<std::string_view, 5> FIRST_TARGETS{"UTF8_STRING", "text/html", "image/png",
                                                        "text/plain;charset=utf-8", "STRING"};

// Target offered by write_private_text. It is offered with is_content false, so handing it out is
// not counted in served_reads_.
constexpr const char* HISTORY_HINT = "x-kde-passwordManagerHint";

// Each byte is taken as the code point of the same value, so every Latin-1 byte becomes one or two
// UTF-8 bytes.
std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    for (unsigned char c : latin1) util::append_utf8(out, c);
    return out;
}

// Code points above 0xFF have no Latin-1 byte and become '?'; for example, "a€" gives "a?".
std::string utf8_to_latin1(const std::string& utf8) {
    std::string out;
    util::for_each_char(utf8, [&](char32_t c) { out.push_back(c <= 0xFF ? static_cast<char>(c) : '?'); });
    return out;
}

// HTML from some programs comes as UTF-16 with a byte-order mark.
std::string html_to_utf8(const std::string& bytes) {
    // Only the little-endian mark FF FE is recognized; any other bytes are returned unchanged.
    // Code units are read in pairs after the mark, and a trailing odd byte is dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u32string chars;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
            // Surrogate pair example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. A high surrogate with no valid low half is kept as it is.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
                const char32_t low =
                    static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
                if (low >= 0xDC00 && low < 0xE000) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            chars.push_back(unit);
        }
        return util::to_utf8(chars);
    }
    return bytes;
}

// Shared between a caller waiting in `request` and the reply callback on the serving thread.
// Because it is held by shared_ptr, a reply that arrives after the caller gave up still writes
// into live memory.
template <typename T>
struct Reply {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
};

}  // namespace

// Text for the log line in hand_over. "?" covers values outside the listed cases.
const char* to_string(HandOver outcome) {
    switch (outcome) {
        case HandOver::NotOwner:
            return "another program owns the clipboard";
        case HandOver::NoManager:
            return "no clipboard manager runs";
        case HandOver::Saved:
            return "the clipboard manager took the clipboard over";
        case HandOver::Refused:
            return "the clipboard manager declined the clipboard";
        case HandOver::TimedOut:
            return "the clipboard manager did not answer in time";
    }
    return "?";
}

// Reads the width and height from the IHDR chunk. The 24 bytes are the 8-byte signature, the
// 4-byte chunk length, "IHDR", then width and height. Anything else gives nullopt.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& bytes) {
    static constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < 24 || bytes.compare(0, 8, reinterpret_cast<const char*>(signature), 8) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        // Big-endian: bytes 00 00 01 00 give 256.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return std::make_pair(be32(16), be32(20));
}

// Lives on the serving thread only. Every member is touched from tasks posted by X11Clipboard or
// from serve(), never from callers directly.
struct X11Clipboard::Server {
    using Data = TransferData;
    using ReadDone = Transfers::ReadDone;

    // Owns the connection; `display` is its raw handle, kept for the Xlib calls.
    std::unique_ptr<DisplayConnection> connection;
    Display* display = nullptr;
    Window window = None;
    int fixes_event_base = 0;
    Atom clipboard = None, targets = None, timestamp = None, multiple = None, utf8 = None, time_probe = None,
         manager = None, save_targets = None, save_list = None;
    // Points at X11Clipboard::foreign_changes_, which `start` sets and which outlives the server.
    std::atomic<std::uint64_t>* foreign_changes = nullptr;
    // Emplaced in `start` once the window and atoms exist, because Transfers needs both.
    std::optional<Transfers> transfers;

    // What this process offers while it owns the clipboard, in the order it lists them.
    struct Offer {
        Atom target = None;
        std::shared_ptr<const Data> data;  // shared by the transfers that send it
        bool is_content = true;  // handing it out counts as a served read
    };
    std::vector<Offer> offers;
    // Cleared on SelectionClear, when another program takes the clipboard.
    bool owned = false;
    // Server time at which ownership was taken. It answers TIMESTAMP and is used to refuse
    // requests meant for an earlier owner.
    Time owned_since = CurrentTime;

    // At most one hand-over waits at a time. `done` is called exactly once, by finish_hand_over.
    struct PendingHandOver {
        SteadyTime deadline;
        std::function<void(HandOver)> done;
    };
    std::optional<PendingHandOver> handing_over;

    // With only_if_exists False, the atom is created when the name is new, so the result is never
    // None for a valid name.
    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    // Empty when the server knows no such atom.
    std::string atom_name(Atom value) const {
        char* name = XGetAtomName(display, value);
        if (name == nullptr) return {};
        std::string out(name);
        XFree(name);
        return out;
    }

    // Appending zero bytes leaves the property unchanged, but the server still sends a
    // PropertyNotify carrying its current time. This needs the PropertyChangeMask that `start`
    // selects. XIfEvent blocks until that event arrives and leaves other events queued.
    Time server_time() {
        XChangeProperty(display, window, time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        XIfEvent(
            display, &event,
            [](Display*, XEvent* e, XPointer arg) -> Bool {
                return e->type == PropertyNotify && e->xproperty.atom == *reinterpret_cast<Atom*>(arg);
            },
            reinterpret_cast<XPointer>(&time_probe));
        return event.xproperty.time;
    }

    // Checks the server as well as the flag, since another program may have taken over before its
    // SelectionClear was handled.
    bool owns_clipboard() const { return owned && XGetSelectionOwner(display, clipboard) == window; }

    const Offer* find_offer(Atom target) const {
        auto it = std::find_if(offers.begin(), offers.end(), [&](const Offer& o) { return o.target == target; });
        return it == offers.end() ? nullptr : &*it;
    }

    // ---- reading another program's contents ----

    // What reading our own clipboard gives, without a round trip through the server.
    util::Result<Data> own_contents(Atom target) const {
        // The TARGETS list packs each offered atom as a 4-byte value in host byte order, format
        // 32. Unlike put_answer, it lists only the offers, not TARGETS, TIMESTAMP or MULTIPLE.
        if (!owned) return util::Error("not offered");
        if (target == targets) {
            std::string list;
            for (const Offer& offer : offers) {
                const auto value = static_cast<std::uint32_t>(offer.target);
                list.append(reinterpret_cast<const char*>(&value), 4);
            }
            return Data{XA_ATOM, 32, std::move(list)};
        }
        const Offer* offer = find_offer(target);
        if (offer == nullptr) return util::Error("not offered");
        return *offer->data;
    }

    void begin_read(Atom target, std::size_t limit, SteadyTime final_deadline, ReadDone done) {
        // A read left behind by a caller that timed out is ended first, so that the new one can
        // use the transfer machinery.
        transfers->abandon_read("another read began");  // one whose caller gave up waiting
        const Window owner = XGetSelectionOwner(display, clipboard);
        if (owner == window) {
            // In both early cases `done` runs at once. Otherwise Transfers calls it later, while
            // it handles events or expires deadlines.
            done(own_contents(target));
            return;
        }
        if (owner == None) {
            done(util::Error("the clipboard is empty"));
            return;
        }
        transfers->begin_read(target, limit, final_deadline, std::move(done));
    }

    // ---- serving our contents ----

    util::Result<void> take_ownership(std::vector<Offer> new_offers) {
        // A real server time is used instead of CurrentTime, so that owned_since can be compared
        // with request times. XSetSelectionOwner fails silently, so ownership is checked
        // afterwards; on failure the earlier offers stay in place.
        const Time now = server_time();
        XSetSelectionOwner(display, clipboard, window, now);
        if (XGetSelectionOwner(display, clipboard) != window) return util::Error("could not take over the clipboard");
        offers = std::move(new_offers);
        owned = true;
        owned_since = now;
        return util::ok();
    }

    void give_up_ownership() {
        XSetSelectionOwner(display, clipboard, None, server_time());
        offers.clear();
        owned = false;
        // Syncs so the release has reached the server before the caller's reply is sent.
        XSync(display, False);
    }

    // Answers one request; true when the requestor got the data. Requests made before this
    // process owned the clipboard are refused: they were meant for an earlier owner.
    bool put_answer(const XSelectionRequestEvent& request, Atom property) {
        // CurrentTime requests are accepted. Otherwise a request stamped before owned_since is
        // refused.
        if (!owned || request.selection != clipboard) return false;
        if (request.time != CurrentTime && request.time < owned_since) return false;
        if (request.target == targets) {
            // Xlib passes format-32 data as longs, hence a long vector. The three meta targets
            // that are always answered come first, then the offers.
            std::vector<long> list{static_cast<long>(targets), static_cast<long>(timestamp),
                                   static_cast<long>(multiple)};
            for (const Offer& offer : offers) list.push_back(static_cast<long>(offer.target));
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            return true;
        }
        if (request.target == timestamp) {
            long time = static_cast<long>(owned_since);
            XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
            return true;
        }
        if (request.target == multiple) return put_multiple(request);
        const Offer* offer = find_offer(request.target);
        if (offer == nullptr) return false;
        // Sends through Transfers. is_content decides whether this counts as a served read.
        return transfers->send(request.requestor, property, offer->data, offer->is_content);
    }

    // MULTIPLE: the requestor's property lists (target, property) pairs; each is answered into
    // its property, and a refused one has its target replaced by None in the list.
    bool put_multiple(const XSelectionRequestEvent& request) {
        // Length is given in 32-bit units, so at most 4096 pairs (8192 values) are read; anything
        // after that is ignored.
        if (request.property == None) return false;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, request.requestor, request.property, 0, MAX_MULTIPLE_PAIRS * 2, False,
                               AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
            return false;
        }
        std::vector<long> pairs;
        if (data != nullptr && format == 32)
            pairs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
        if (data != nullptr) XFree(data);
        if (type == None || format != 32 || pairs.size() < 2) return false;
        // An odd trailing value is dropped. For example, 5 values leave 2 pairs.
        pairs.resize(pairs.size() - pairs.size() % 2);
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            XSelectionRequestEvent single = request;
            single.target = static_cast<Atom>(pairs[i]);
            single.property = static_cast<Atom>(pairs[i + 1]);
            // A nested MULTIPLE is refused, which keeps the recursion one level deep. Example:
            // [UTF8_STRING, P1, image/png, P2] with no image offer is written back as
            // [UTF8_STRING, P1, None, P2].
            const bool answered =
                single.target != multiple && single.property != None && put_answer(single, single.property);
            if (!answered) pairs[i] = None;
        }
        XChangeProperty(display, request.requestor, request.property, type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        // True even when every pair was refused; the refusals are marked in the written list.
        return true;
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // A requestor that gave no property gets the answer in a property named after the target.
        const Atom property = request.property != None ? request.property : request.target;
        // Property None in the notify tells the requestor the request was refused.
        reply.property = put_answer(request, property) ? property : None;
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        // Flushed so the reply leaves at once instead of waiting for the loop's next XPending.
        XFlush(display);
    }

    // ---- handing over to the clipboard manager ----

    void begin_hand_over(SteadyTime deadline, std::function<void(HandOver)> done) {
        // Outcomes that need no manager round trip are reported synchronously.
        if (!owns_clipboard()) {
            done(HandOver::NotOwner);
            return;
        }
        if (XGetSelectionOwner(display, manager) == None) {
            done(HandOver::NoManager);
            return;
        }
        // The manager is asked to SAVE_TARGETS with our own offered targets listed in save_list on
        // our window. Its SelectionNotify is matched in `handle`.
        std::vector<long> list;
        for (const Offer& offer : offers) list.push_back(static_cast<long>(offer.target));
        XChangeProperty(display, window, save_list, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        XConvertSelection(display, manager, save_targets, save_list, window, CurrentTime);
        XFlush(display);
        handing_over = PendingHandOver{deadline, std::move(done)};
    }

    // A no-op when nothing is pending, so end_everything and expire may both call it. `done` is
    // moved out and the state reset before the call, so the callback can start a new hand-over.
    void finish_hand_over(HandOver outcome) {
        if (!handing_over) return;
        auto done = std::move(handing_over->done);
        handing_over.reset();
        XDeleteProperty(display, window, save_list);
        XFlush(display);
        done(outcome);
    }

    // ---- the event loop ----

    void handle(XEvent& event) {
        // XFIXES reports every ownership change. Only changes to another program are counted; our
        // own takes and releases are left out.
        if (event.type == fixes_event_base + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
            if (notify.selection == clipboard && notify.owner != None && notify.owner != window) {
                foreign_changes->fetch_add(1);
            }
            return;
        }
        switch (event.type) {
            case SelectionRequest:
                answer(event.xselectionrequest);
                break;
            case SelectionClear:
                if (event.xselectionclear.selection == clipboard) {
                    owned = false;
                    offers.clear();
                }
                break;
            case SelectionNotify:
                if (event.xselection.selection == clipboard) {
                    transfers->on_read_answer(event.xselection);
                } else if (event.xselection.selection == manager && event.xselection.target == save_targets) {
                    // The manager refuses by answering with property None.
                    finish_hand_over(event.xselection.property == None ? HandOver::Refused : HandOver::Saved);
                }
                break;
            case PropertyNotify:
                if (event.xproperty.window != window) {
                    transfers->on_foreign_property(event.xproperty);
                } else {
                    transfers->on_own_property(event.xproperty);
                }
                break;
            default:
                break;
        }
    }

    // Ends what has run out of time; the time of the next deadline, if any.
    std::optional<SteadyTime> expire(SteadyTime now) {
        // Example: a transfer due in 40 ms and a hand-over due in 15 ms give 15 ms. A hand-over
        // already past its deadline is ended with TimedOut first.
        std::optional<SteadyTime> next = transfers->expire(now);
        if (handing_over && now >= handing_over->deadline) finish_hand_over(HandOver::TimedOut);
        if (handing_over) next = next ? std::min(*next, handing_over->deadline) : handing_over->deadline;
        return next;
    }

    // Reports a pending hand-over as TimedOut and ends every transfer, so every waiting callback
    // gets called.
    void end_everything() {
        transfers->end_everything();
        finish_hand_over(HandOver::TimedOut);
    }
};

util::Result<std::shared_ptr<X11Clipboard>> X11Clipboard::start(const std::optional<std::string>& display_name) {
    auto server = std::make_unique<Server>();
    // TRY returns the open error to the caller before anything else is built.
    server->connection = TRY(DisplayConnection::open(display_name));
    Display* display = server->display = server->connection->get();
    int fixes_error_base = 0;
    if (!XFixesQueryExtension(display, &server->fixes_event_base, &fixes_error_base)) {
        return util::Error("the X server has no XFIXES extension");
    }
    // An unmapped 1x1 window that owns the clipboard, receives replies and carries the time probe.
    server->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // Needed by server_time and by Transfers to see property changes on this window.
    XSelectInput(display, server->window, PropertyChangeMask);
    server->clipboard = server->atom("CLIPBOARD");
    server->targets = server->atom("TARGETS");
    server->timestamp = server->atom("TIMESTAMP");
    server->multiple = server->atom("MULTIPLE");
    server->utf8 = server->atom("UTF8_STRING");
    server->time_probe = server->atom("CORVANE_TIME");
    server->manager = server->atom("CLIPBOARD_MANAGER");
    server->save_targets = server->atom("SAVE_TARGETS");
    server->save_list = server->atom("CORVANE_SAVE_TARGETS");
    // Asks for ownership-change notices on CLIPBOARD, which feed foreign_changes_.
    XFixesSelectSelectionInput(display, server->window, server->clipboard, XFixesSetSelectionOwnerNotifyMask);
    // Syncs so setup errors come back now rather than during the first call.
    XSync(display, False);

    std::shared_ptr<X11Clipboard> clipboard(new X11Clipboard());
    server->foreign_changes = &clipboard->foreign_changes_;
    server->transfers.emplace(display, server->window, server->clipboard, &clipboard->served_reads_, MAX_TRANSFERS);
    clipboard->server_ = std::move(server);
    // Non-blocking, so post never blocks on a full pipe and serve's drain loop ends once the pipe
    // is empty.
    if (::pipe2(clipboard->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return util::Error("cannot create a wake-up pipe");
    // Taken before the thread starts, so the destructor can always wait on it.
    clipboard->served_ = clipboard->serving_.get_future();
    auto started = util::spawn(
        "clipboard",
        [raw = clipboard.get()] {
            // The object waits for `serving_` before it goes, so `raw` outlives this body.
            auto fault = util::catch_boundary("the clipboard's serving thread", [raw] { raw->serve(); });
            // A fault in serve marks the object broken, so usable() turns false and later calls
            // fail early.
            if (!fault) raw->broken_.store(true);
            // Set on both paths so that the destructor's wait always ends.
            raw->serving_.set_value();
        },
        util::ThreadKind::Service);
    if (!started) {
        clipboard->serving_.set_value();  // nothing serves: the object may go at once
        return started.error();
    }
    return clipboard;
}

X11Clipboard::~X11Clipboard() {
    // Order matters. The stop flag and the wake-up make serve leave its poll, and the wait ensures
    // the thread no longer touches server_ before the window and pipe go.
    stopping_.store(true);
    if (wake_[1] >= 0) util::ignore(::write(wake_[1], "x", 1), "the serving thread may be gone already");
    if (served_.valid()) served_.wait();
    // Xlib calls on a lost connection are skipped.
    if (server_ && server_->window != None && !server_->connection->lost()) {
        XDestroyWindow(server_->display, server_->window);
    }
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

// Checked by every public call before it posts anything.
bool X11Clipboard::usable() const { return !server_->connection->lost() && !broken_.load(); }

void X11Clipboard::serve() {
    Server& server = *server_;
    // The X connection's socket and the wake-up pipe are both polled, so either events or posted
    // tasks end the wait.
    pollfd fds[2] = {{ConnectionNumber(server.display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_.load()) {
        // Tasks are swapped out under the lock and run without it, so tasks may post and callers
        // are never blocked behind a running task.
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(tasks_mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        // XPending also flushes the requests the tasks queued.
        while (!server.connection->lost() && XPending(server.display) > 0) {
            XEvent event;
            XNextEvent(server.display, &event);
            server.handle(event);
        }
        if (server.connection->lost()) {
            server.end_everything();
            // poll ignores a negative fd, so the loop keeps serving tasks until it is stopped.
            fds[0].fd = -1;  // only tasks and the stop request are left to serve
        }
        const auto now = steady_clock::now();
        int timeout = -1;
        if (auto next = server.expire(now)) {
            // Rounded up: a deadline 2.4 ms away truncates to 2 ms, plus 1 gives 3, so the poll
            // does not wake just before it. A deadline already passed gives a negative value,
            // clamped to 0 below; no deadline leaves -1, which waits without limit.
            timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count()) + 1;
            timeout = std::max(timeout, 0);
        }
        fds[0].revents = fds[1].revents = 0;
        util::ignore(::poll(fds, 2, timeout), "an interrupted wait is followed by another round");
        if ((fds[1].revents & POLLIN) != 0) {
            char drain[64];
            // Empties the pipe so the next poll blocks again. The non-blocking read returns -1
            // once the pipe is empty.
            while (::read(wake_[0], drain, sizeof drain) > 0) {}
        }
    }
    server.end_everything();
}

void X11Clipboard::post(std::function<void(Server&)> task) {
    {
        std::lock_guard lock(tasks_mutex_);
        // The wrapper binds the server, which only the serving thread dereferences.
        tasks_.push_back([this, task = std::move(task)] { task(*server_); });
    }
    util::ignore(::write(wake_[1], "t", 1), "a full pipe already holds a wake-up");
}

// On timeout the task may still run later; the caller only learns that no answer came in
// CALL_LIMIT.
util::Result<void> X11Clipboard::on_thread(const std::function<void(Server&)>& task) {
    auto done = request<bool>(
        [task](Server& server, std::function<void(bool)> reply) {
            task(server);
            reply(true);
        },
        CALL_LIMIT);
    if (!done) return util::Error("the clipboard did not answer");
    return util::ok();
}

template <typename T>
std::optional<T> X11Clipboard::request(std::function<void(Server&, std::function<void(T)>)> begin,
                                       std::chrono::milliseconds limit) {
    // If the serving thread never calls the reply, for example after it stopped, the wait below
    // ends at `limit` with nullopt.
    auto reply = std::make_shared<Reply<T>>();
    post([begin = std::move(begin), reply](Server& server) {
        begin(server, [reply](T value) {
            std::lock_guard lock(reply->mutex);
            reply->value.emplace(std::move(value));
            reply->cv.notify_all();
        });
    });
    std::unique_lock lock(reply->mutex);
    // The predicate covers both a reply that lands before the wait starts and spurious wake-ups.
    if (!reply->cv.wait_for(lock, limit, [&] { return reply->value.has_value(); })) return std::nullopt;
    return std::move(reply->value);
}

namespace {
using Data = X11Clipboard::Server::Data;
}  // namespace

namespace {

// How long to wait for the serving thread's answer to a read that ends by `deadline`.
std::chrono::milliseconds answer_limit(SteadyTime deadline) {
    // Example: a deadline 1200 ms away gives 1700 ms; a passed deadline gives 500 ms. The grace
    // gives the serving thread time to report the deadline's failure itself.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0)) + std::chrono::milliseconds(500);
}

}  // namespace

// Callers hold call_mutex_. Timeouts and read errors both give nullopt, with no way to tell them
// apart.
std::optional<std::string> X11Clipboard::read_target(const char* target, Deadline deadline) {
    if (!usable() || steady_clock::now() >= deadline) return std::nullopt;
    const std::string name = target;
    auto result = request<util::Result<Data>>(
        [name, deadline](Server& server, std::function<void(util::Result<Data>)> reply) {
            // The atom is interned on the serving thread, whose connection all Xlib calls use. The
            // name is copied because the task runs there later.
            server.begin_read(server.atom(name.c_str()), MAX_ITEM_BYTES, deadline, std::move(reply));
        },
        answer_limit(deadline));
    if (!result || !*result) return std::nullopt;
    return std::move((*result)->bytes);
}

std::optional<std::string> X11Clipboard::read_text(Deadline deadline) {
    std::lock_guard lock(call_mutex_);
    // Tried in order of preference, all sharing one deadline, so a slow first attempt leaves less
    // time for the rest.
    if (auto text = read_target("UTF8_STRING", deadline)) return text;
    if (auto text = read_target("text/plain;charset=utf-8", deadline)) return text;
    // STRING holds Latin-1 and is converted.
    if (auto text = read_target("STRING", deadline)) return latin1_to_utf8(*text);
    return std::nullopt;
}

std::optional<std::string> X11Clipboard::read_html(Deadline deadline) {
    std::lock_guard lock(call_mutex_);
    auto html = read_target("text/html", deadline);
    if (!html) return std::nullopt;
    return html_to_utf8(*html);
}

std::optional<ClipboardImage> X11Clipboard::read_image(Deadline deadline) {
    std::lock_guard lock(call_mutex_);
    auto png = read_target("image/png", deadline);
    if (!png) return std::nullopt;
    auto size = png_size(*png);
    // Bytes that lack a PNG header are treated as no image.
    if (!size) return std::nullopt;
    return ClipboardImage{size->first, size->second, std::move(*png)};
}

bool X11Clipboard::has_foreign_owner() {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return false;
    auto foreign = request<bool>(
        [](Server& server, std::function<void(bool)> reply) {
            const Window owner = XGetSelectionOwner(server.display, server.clipboard);
            reply(owner != None && owner != server.window);
        },
        CALL_LIMIT);
    // No answer within CALL_LIMIT counts as no foreign owner.
    return foreign.value_or(false);
}

namespace {

struct Form {
    // `name` is empty for an atom the server could not name.
    Atom atom = None;
    std::string name;
};

// The forms to read: those the simple reads use first, then the rest as listed, each once and
// none of the meta forms nor those without a name.
std::vector<Form> forms_to_read(const std::vector<Form>& listed) {
    // Example: a list [TARGETS, text/html, UTF8_STRING, foo, UTF8_STRING] gives [UTF8_STRING,
    // text/html, foo].
    std::vector<Form> order;
    std::set<Atom> taken;
    auto add = [&](const Form& form) {
        // An atom is marked taken before the meta check, so a meta form is skipped each time it
        // appears.
        if (form.name.empty() || !taken.insert(form.atom).second) return;
        if (std::find(META_TARGETS.begin(), META_TARGETS.end(), form.name) != META_TARGETS.end()) return;
        order.push_back(form);
    };
    for (std::string_view first : FIRST_TARGETS) {
        auto it = std::find_if(listed.begin(), listed.end(), [&](const Form& f) { return f.name == first; });
        if (it != listed.end()) add(*it);
    }
    for (const Form& form : listed) add(form);
    return order;
}

// Atom names asked in batches of this many (one round trip each), the deadline checked between.
constexpr std::size_t NAME_BATCH = 4096;

// The owner's list of forms, in its order, as far as their names came by `deadline`; atoms
// that name nothing get an empty name.
std::vector<Form> listed_forms(X11Clipboard::Server& server, const Data& data, SteadyTime deadline) {
    // Only format-32 lists are read; otherwise the list is empty. Bytes past the last whole 4-byte
    // value are ignored.
    std::vector<Form> forms;
    if (data.format != 32) return forms;
    std::vector<Atom> atoms(data.bytes.size() / 4);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        std::uint32_t value = 0;
        std::memcpy(&value, data.bytes.data() + i * 4, 4);
        atoms[i] = value;
    }
    // Example: 5000 atoms are asked in batches of 4096 and 904. A batch not begun before the
    // deadline leaves its forms, and all later ones, out.
    for (std::size_t at = 0; at < atoms.size() && steady_clock::now() < deadline; at += NAME_BATCH) {
        const std::size_t count = std::min(NAME_BATCH, atoms.size() - at);
        std::vector<char*> names(count, nullptr);
        // A failed batch (some atom names nothing) still fills the names of the others.
        util::ignore(XGetAtomNames(server.display, atoms.data() + at, static_cast<int>(count), names.data()),
                     "names that did not come stay empty");
        // The error that a bad atom raised on the connection is taken off and dropped.
        util::ignore(server.connection->take_error(), "an atom that names nothing is junk, left out");
        for (std::size_t i = 0; i < count; ++i) {
            forms.push_back({atoms[at + i], names[i] != nullptr ? names[i] : ""});
            if (names[i] != nullptr) XFree(names[i]);
        }
    }
    return forms;
}

}  // namespace

// Steps: read TARGETS and name its atoms on the serving thread, read each chosen form as its own
// request, then order the results by the owner's list.
std::optional<std::vector<ClipboardItem>> X11Clipboard::read_all(Deadline deadline) {
    std::lock_guard lock(call_mutex_);
    if (!usable() || steady_clock::now() >= deadline) return std::nullopt;
    // The list of forms with their names (asked on the serving thread's connection).
    auto listed = request<std::optional<std::vector<Form>>>(
        [deadline](Server& server, std::function<void(std::optional<std::vector<Form>>)> reply) {
            server.begin_read(server.targets, MAX_ITEM_BYTES, deadline,
                              [&server, reply, deadline](util::Result<Data> list) {
                                  if (!list) return reply(std::nullopt);
                                  reply(listed_forms(server, *list, deadline));
                              });
        },
        answer_limit(deadline));
    if (!listed || !*listed) return std::nullopt;
    std::map<std::string, std::size_t> rank;  // the owner's order, which readers take as its preference
    // rank.size() is read before the insert, so the first name gets 0. emplace keeps the first
    // position of a repeated name.
    for (const Form& form : **listed) rank.emplace(form.name, rank.size());
    std::vector<ClipboardItem> items;
    std::size_t left_out = 0;
    // Once the deadline passes, the remaining forms are only counted, so the log shows how many
    // were skipped.
    for (const Form& form : forms_to_read(**listed)) {
        if (steady_clock::now() >= deadline) {
            ++left_out;
            continue;
        }
        auto item = request<util::Result<ClipboardItem>>(
            [form, deadline](Server& server, std::function<void(util::Result<ClipboardItem>)> reply) {
                server.begin_read(
                    form.atom, MAX_ITEM_BYTES, deadline, [&server, name = form.name, reply](util::Result<Data> data) {
                        if (!data) return reply(data.error());
                        reply(ClipboardItem{name, server.atom_name(data->type), data->format, std::move(data->bytes)});
                    });
            },
            answer_limit(deadline));
        if (!item) {
            log::debug(kTarget, "clipboard form {} left out: the clipboard did not answer", form.name);
        } else if (!*item) {
            log::debug(kTarget, "clipboard form {} left out: {}", form.name, item->error().outer());
        } else {
            items.push_back(std::move(**item));
        }
    }
    if (left_out > 0) log::debug(kTarget, "{} clipboard forms left out: no time left to read them", left_out);
    // The first forms were read first. The stable sort puts every item back in the owner's order.
    std::stable_sort(items.begin(), items.end(),
                     [&](const auto& a, const auto& b) { return rank[a.target] < rank[b.target]; });
    return items;
}

util::Result<void> X11Clipboard::offer(std::vector<ClipboardItem> items) {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return util::Error("lost the connection to the X server");
    auto result = request<util::Result<void>>(
        [items = std::move(items)](Server& server, std::function<void(util::Result<void>)> reply) mutable {
            // Atoms are interned on the serving thread. Each item's data goes into a shared_ptr,
            // so concurrent transfers of it share one copy.
            std::vector<Server::Offer> offers;
            for (ClipboardItem& item : items) {
                // Any width other than 16 or 32 is sent as 8.
                const int format = item.unit_bits == 16 || item.unit_bits == 32 ? item.unit_bits : 8;
                std::string bytes = std::move(item.bytes);
                // Trims the bytes to a whole number of units of the chosen format, as unit_bytes
                // gives them.
                bytes.resize(bytes.size() - bytes.size() % unit_bytes(format));
                offers.push_back(
                    {server.atom(item.target.c_str()),
                     std::make_shared<const Data>(Data{server.atom(item.type.c_str()), format, std::move(bytes)}),
                     item.target != HISTORY_HINT});
            }
            // The result of take_ownership is the reply. On failure the earlier offers still
            // stand.
            reply(server.take_ownership(std::move(offers)));
        },
        CALL_LIMIT);
    if (!result) return util::Error("the clipboard did not answer");
    return std::move(*result);
}

namespace {

// A form whose type atom has the same name as its target, 8 bits per unit.
ClipboardItem form(std::string target, std::string bytes) {
    std::string type = target;
    return ClipboardItem{std::move(target), std::move(type), 8, std::move(bytes)};
}

// The same text under four target names. STRING gets the Latin-1 form, in which characters outside
// Latin-1 become '?'.
void add_text_forms(std::vector<ClipboardItem>& items, const std::string& text) {
    items.push_back(form("UTF8_STRING", text));
    items.push_back(form("text/plain;charset=utf-8", text));
    items.push_back(form("TEXT", text));
    items.push_back(form("STRING", utf8_to_latin1(text)));
}

}  // namespace

util::Result<void> X11Clipboard::write_text(const std::string& text) {
    std::vector<ClipboardItem> items;
    add_text_forms(items, text);
    return offer(std::move(items));
}

util::Result<void> X11Clipboard::write_private_text(const std::string& text) {
    std::vector<ClipboardItem> items;
    add_text_forms(items, text);
    // Adds the HISTORY_HINT target next to the text forms.
    items.push_back(form(HISTORY_HINT, "secret"));
    return offer(std::move(items));
}

util::Result<void> X11Clipboard::write_html(const std::string& html, const std::optional<std::string>& alternative) {
    std::vector<ClipboardItem> items{form("text/html", html)};
    // The optional plain-text alternative is offered beside the HTML.
    if (alternative) add_text_forms(items, *alternative);
    return offer(std::move(items));
}

util::Result<void> X11Clipboard::write_image(const ClipboardImage& image) {
    return offer({form("image/png", image.bytes)});
}

// `offer` takes its items by value, so this copies them.
util::Result<void> X11Clipboard::write_all(const std::vector<ClipboardItem>& items) { return offer(items); }

util::Result<void> X11Clipboard::clear() {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return util::Error("lost the connection to the X server");
    // Fails when the serving thread does not answer within CALL_LIMIT.
    return on_thread([](Server& server) { server.give_up_ownership(); });
}

HandOver X11Clipboard::hand_over(std::chrono::milliseconds limit) {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return HandOver::NotOwner;
    // This deadline governs the manager's answer. The caller waits 200 ms longer, so the serving
    // thread's own TimedOut normally arrives first; a missing answer is also taken as TimedOut.
    const auto deadline = steady_clock::now() + limit;
    auto outcome = request<HandOver>(
        [deadline](Server& server, std::function<void(HandOver)> reply) {
            server.begin_hand_over(deadline, std::move(reply));
        },
        limit + std::chrono::milliseconds(200));
    const HandOver result = outcome.value_or(HandOver::TimedOut);
    // NotOwner is not logged.
    if (result != HandOver::NotOwner) log::debug(kTarget, "handing the clipboard over: {}", to_string(result));
    return result;
}

}  // namespace corvane::platform::linux_x11
