#include "platform/linux/x11_clipboard.h"

#include "platform/linux/x11_display.h"
#include "util/log.h"
#include "util/text.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <string_view>

namespace corvane::platform::linux_x11 {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::steady_clock;

constexpr std::string_view kTarget = "corvane_lib::inject";

// How long another program has for each step of handing over its clipboard contents.
constexpr std::chrono::milliseconds READ_LIMIT{1000};
// How long a caller waits for the serving thread.
constexpr std::chrono::milliseconds CALL_LIMIT{3000};
// Contents larger than this are sent in increments of this size.
constexpr std::size_t INCREMENT_BYTES = 256u << 10;
// How long a program reading our contents in increments has for each step.
constexpr std::chrono::milliseconds SEND_LIMIT{5000};

// Forms that describe the clipboard or act on it instead of holding its contents.
constexpr std::array<std::string_view, 7> META_TARGETS{"TARGETS", "MULTIPLE",         "TIMESTAMP",      "SAVE_TARGETS",
                                                       "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};
// The forms the text, HTML and image reads use: read first, so that they are kept even when
// an owner with many slow forms runs out the time of `read_all`.
constexpr std::array<std::string_view, 5> FIRST_TARGETS{"UTF8_STRING", "text/html", "image/png",
                                                        "text/plain;charset=utf-8", "STRING"};

constexpr const char* HISTORY_HINT = "x-kde-passwordManagerHint";

std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    for (unsigned char c : latin1) util::append_utf8(out, c);
    return out;
}

std::string utf8_to_latin1(const std::string& utf8) {
    std::string out;
    util::for_each_char(utf8, [&](char32_t c) { out.push_back(c <= 0xFF ? static_cast<char>(c) : '?'); });
    return out;
}

// HTML from some programs comes as UTF-16 with a byte-order mark.
std::string html_to_utf8(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u32string chars;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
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

std::size_t unit_bytes(int format) { return format == 32 ? 4 : format == 16 ? 2 : 1; }

// Property data as Xlib hands it out (32-bit units widened to long) → packed units.
std::string pack_units(const unsigned char* data, unsigned long items, int format) {
    if (format != 32) return std::string(reinterpret_cast<const char*>(data), items * unit_bytes(format));
    std::string out(items * 4, '\0');
    const long* longs = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < items; ++i) {
        const auto value = static_cast<std::uint32_t>(longs[i]);
        std::memcpy(out.data() + i * 4, &value, 4);
    }
    return out;
}

// Packed units → what XChangeProperty takes (32-bit units as long).
std::vector<long> widen_units(std::string_view packed) {
    std::vector<long> out(packed.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t value = 0;
        std::memcpy(&value, packed.data() + i * 4, 4);
        out[i] = static_cast<long>(value);
    }
    return out;
}

template <typename T>
struct Reply {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
};

}  // namespace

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

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& bytes) {
    static constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < 24 || bytes.compare(0, 8, reinterpret_cast<const char*>(signature), 8) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return std::make_pair(be32(16), be32(20));
}

struct X11Clipboard::Server {
    // Data as it travels in a window property: its type, its unit size, its packed units.
    struct Data {
        Atom type = None;
        int format = 8;
        std::string bytes;
    };
    using ReadDone = std::function<void(util::Result<Data>)>;

    std::unique_ptr<DisplayConnection> connection;
    Display* display = nullptr;
    Window window = None;
    int fixes_event_base = 0;
    Atom clipboard = None, targets = None, timestamp = None, incr = None, utf8 = None, transfer = None,
         time_probe = None, manager = None, save_targets = None, save_list = None;
    unsigned retired_transfers = 0;
    std::atomic<std::uint64_t>* foreign_changes = nullptr;
    std::atomic<std::uint64_t>* served_reads = nullptr;

    // What this process offers while it owns the clipboard, in the order it lists them.
    struct Offer {
        Atom target = None;
        Data data;
        bool is_content = true;  // handing it out counts as a served read
    };
    std::vector<Offer> offers;
    bool owned = false;
    Time owned_since = CurrentTime;

    // A read of the clipboard's owner that waits for its answer.
    struct PendingRead {
        Atom target = None;
        std::size_t limit = 0;
        SteadyTime final_deadline;
        SteadyTime deadline;  // of the current step
        bool incremental = false;
        Data data;
        ReadDone done;
    };
    std::optional<PendingRead> pending;

    // Our contents on their way to another program in increments.
    struct Outgoing {
        Window requestor = None;
        Atom property = None;
        Data data;
        std::size_t sent = 0;
        bool counts = false;
        SteadyTime deadline;
    };
    std::vector<Outgoing> outgoing;

    struct PendingHandOver {
        SteadyTime deadline;
        std::function<void(HandOver)> done;
    };
    std::optional<PendingHandOver> handing_over;

    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    std::string atom_name(Atom value) const {
        char* name = XGetAtomName(display, value);
        if (name == nullptr) return {};
        std::string out(name);
        XFree(name);
        return out;
    }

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

    bool owns_clipboard() const { return owned && XGetSelectionOwner(display, clipboard) == window; }

    const Offer* find_offer(Atom target) const {
        auto it = std::find_if(offers.begin(), offers.end(), [&](const Offer& o) { return o.target == target; });
        return it == offers.end() ? nullptr : &*it;
    }

    // The largest piece that goes into one property change.
    std::size_t piece_limit() const {
        long limit = XExtendedMaxRequestSize(display);
        if (limit == 0) limit = XMaxRequestSize(display);
        return std::min<std::size_t>(4 * INCREMENT_BYTES, static_cast<std::size_t>(limit) * 4 - 1024);
    }

    void put_property(Window target_window, Atom property, const Data& data, std::string_view packed) {
        if (data.format == 32) {
            std::vector<long> longs = widen_units(packed);
            XChangeProperty(display, target_window, property, data.type, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(longs.data()), static_cast<int>(longs.size()));
        } else {
            XChangeProperty(display, target_window, property, data.type, data.format, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(packed.data()),
                            static_cast<int>(packed.size() / unit_bytes(data.format)));
        }
    }

    // ---- reading another program's contents ----

    // A property of our window: none when it is absent; "too large" when it holds more than
    // `limit` bytes. An INCR announcement is returned and left in place; anything else is deleted.
    util::Result<Data> take_property(std::size_t limit) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* chunk = nullptr;
        if (XGetWindowProperty(display, window, transfer, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                               &chunk) != Success) {
            return util::Error("could not read the transfer property");
        }
        if (chunk != nullptr) XFree(chunk);
        if (type == None) return util::Error("nothing was handed over");
        const bool announcement = type == incr;
        if (!announcement && after > limit) {
            XDeleteProperty(display, window, transfer);
            return util::Error("too large");
        }
        chunk = nullptr;
        if (XGetWindowProperty(display, window, transfer, 0, static_cast<long>((after + 3) / 4),
                               announcement ? False : True, AnyPropertyType, &type, &format, &items, &after,
                               &chunk) != Success) {
            return util::Error("could not read the transfer property");
        }
        Data data{type, format, chunk != nullptr ? pack_units(chunk, items, format) : std::string()};
        if (chunk != nullptr) XFree(chunk);
        return data;
    }

    // Ends the pending read. A read that ends unfinished may still be answered later: its
    // transfer property is left to that answer and the next read uses a fresh one.
    void finish_read(util::Result<Data> result, bool unfinished = false) {
        if (!pending) return;
        if (unfinished) {
            transfer = atom(("CORVANE_CLIPBOARD_" + std::to_string(++retired_transfers)).c_str());
        }
        auto done = std::move(pending->done);
        pending.reset();
        done(std::move(result));
    }

    // What reading our own clipboard gives, without a round trip through the server.
    util::Result<Data> own_contents(Atom target) const {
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
        return offer->data;
    }

    void begin_read(Atom target, std::size_t limit, SteadyTime final_deadline, ReadDone done) {
        finish_read(util::Error("another read began"), true);  // one whose caller gave up waiting
        const Window owner = XGetSelectionOwner(display, clipboard);
        if (owner == window) {
            done(own_contents(target));
            return;
        }
        if (owner == None) {
            done(util::Error("the clipboard is empty"));
            return;
        }
        const SteadyTime step = std::min(steady_clock::now() + READ_LIMIT, final_deadline);
        pending = PendingRead{target, limit, final_deadline, step, false, {}, std::move(done)};
        XDeleteProperty(display, window, transfer);
        XConvertSelection(display, clipboard, target, transfer, window, CurrentTime);
        XFlush(display);
    }

    void refresh_read_deadline() {
        pending->deadline = std::min(steady_clock::now() + READ_LIMIT, pending->final_deadline);
    }

    void on_read_answer(const XSelectionEvent& event) {
        if (!pending || pending->incremental || event.target != pending->target) return;
        if (event.property == None) {
            finish_read(util::Error("the owner did not hand it over"));
            return;
        }
        if (event.property != transfer) return;
        auto data = take_property(pending->limit);
        if (!data) {
            finish_read(std::move(data));
        } else if (data->type != incr) {
            finish_read(std::move(data));
        } else if (announced_size(*data) > pending->limit) {
            finish_read(util::Error("too large"), true);
        } else {
            pending->incremental = true;
            refresh_read_deadline();
            XDeleteProperty(display, window, transfer);  // asks for the first piece
            XFlush(display);
        }
    }

    static std::size_t announced_size(const Data& announcement) {
        std::uint32_t size = 0;
        if (announcement.bytes.size() >= 4) std::memcpy(&size, announcement.bytes.data(), 4);
        return size;
    }

    void on_read_piece() {
        auto piece = take_property(pending->limit);
        if (!piece) {
            finish_read(piece.error(), true);
        } else if (piece->bytes.empty()) {
            finish_read(std::move(pending->data));
        } else if (pending->data.bytes.size() + piece->bytes.size() > pending->limit) {
            finish_read(util::Error("too large"), true);
        } else {
            pending->data.type = piece->type;
            pending->data.format = piece->format;
            pending->data.bytes += piece->bytes;
            refresh_read_deadline();
        }
    }

    // ---- serving our contents ----

    util::Result<void> take_ownership(std::vector<Offer> new_offers) {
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
        XSync(display, False);
    }

    // Answers one request; true when the requestor got the data.
    bool put_answer(const XSelectionRequestEvent& request, Atom property) {
        if (!owned || request.selection != clipboard) return false;
        if (request.target == targets) {
            std::vector<long> list{static_cast<long>(targets), static_cast<long>(timestamp)};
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
        const Offer* offer = find_offer(request.target);
        if (offer == nullptr) return false;
        if (offer->data.bytes.size() <= piece_limit()) {
            put_property(request.requestor, property, offer->data, offer->data.bytes);
            if (offer->is_content) served_reads->fetch_add(1);
            return true;
        }
        // Too large for one piece: announce the size, then a piece each time the requestor has
        // taken the previous one (deleted the property).
        XSelectInput(display, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(offer->data.bytes.size());
        XChangeProperty(display, request.requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        outgoing.push_back(
            {request.requestor, property, offer->data, 0, offer->is_content, steady_clock::now() + SEND_LIMIT});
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
        const Atom property = request.property != None ? request.property : request.target;
        reply.property = put_answer(request, property) ? property : None;
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    void end_outgoing(std::vector<Outgoing>::iterator it) {
        const Window requestor = it->requestor;
        outgoing.erase(it);
        const bool still_used =
            std::any_of(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
        if (!still_used) XSelectInput(display, requestor, NoEventMask);
    }

    void on_foreign_property(const XPropertyEvent& event) {
        if (event.state != PropertyDelete) return;
        auto it = std::find_if(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) {
            return o.requestor == event.window && o.property == event.atom;
        });
        if (it == outgoing.end()) return;
        const std::size_t unit = unit_bytes(it->data.format);
        std::size_t size = std::min({INCREMENT_BYTES, piece_limit(), it->data.bytes.size() - it->sent});
        size -= size % unit;
        put_property(it->requestor, it->property, it->data, std::string_view(it->data.bytes).substr(it->sent, size));
        XFlush(display);
        if (size == 0) {  // the empty piece that ends the transfer
            if (it->counts) served_reads->fetch_add(1);
            end_outgoing(it);
            return;
        }
        it->sent += size;
        it->deadline = steady_clock::now() + SEND_LIMIT;
    }

    // ---- handing over to the clipboard manager ----

    void begin_hand_over(SteadyTime deadline, std::function<void(HandOver)> done) {
        if (!owns_clipboard()) {
            done(HandOver::NotOwner);
            return;
        }
        if (XGetSelectionOwner(display, manager) == None) {
            done(HandOver::NoManager);
            return;
        }
        std::vector<long> list;
        for (const Offer& offer : offers) list.push_back(static_cast<long>(offer.target));
        XChangeProperty(display, window, save_list, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        XConvertSelection(display, manager, save_targets, save_list, window, CurrentTime);
        XFlush(display);
        handing_over = PendingHandOver{deadline, std::move(done)};
    }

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
                    on_read_answer(event.xselection);
                } else if (event.xselection.selection == manager && event.xselection.target == save_targets) {
                    finish_hand_over(event.xselection.property == None ? HandOver::Refused : HandOver::Saved);
                }
                break;
            case PropertyNotify:
                if (event.xproperty.window != window) {
                    on_foreign_property(event.xproperty);
                } else if (pending && pending->incremental && event.xproperty.atom == transfer &&
                           event.xproperty.state == PropertyNewValue) {
                    on_read_piece();
                }
                break;
            default:
                break;
        }
    }

    // Ends what has run out of time; the time of the next deadline, if any.
    std::optional<SteadyTime> expire(SteadyTime now) {
        if (pending && now >= pending->deadline) finish_read(util::Error("timed out"), true);
        for (auto it = outgoing.begin(); it != outgoing.end();) {
            if (now >= it->deadline) {
                end_outgoing(it);
                it = outgoing.begin();
            } else {
                ++it;
            }
        }
        if (handing_over && now >= handing_over->deadline) finish_hand_over(HandOver::TimedOut);

        std::optional<SteadyTime> next;
        auto consider = [&](SteadyTime t) { next = next ? std::min(*next, t) : t; };
        if (pending) consider(pending->deadline);
        for (const Outgoing& o : outgoing) consider(o.deadline);
        if (handing_over) consider(handing_over->deadline);
        return next;
    }

    void end_everything() {
        finish_read(util::Error("lost the connection to the X server"));
        outgoing.clear();
        finish_hand_over(HandOver::TimedOut);
    }
};

util::Result<std::shared_ptr<X11Clipboard>> X11Clipboard::start(const std::optional<std::string>& display_name) {
    auto connection = DisplayConnection::open(display_name);
    if (!connection) return connection.error();
    auto server = std::make_unique<Server>();
    server->connection = std::move(connection).value();
    Display* display = server->display = server->connection->get();
    int fixes_error_base = 0;
    if (!XFixesQueryExtension(display, &server->fixes_event_base, &fixes_error_base)) {
        return util::Error("the X server has no XFIXES extension");
    }
    server->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, server->window, PropertyChangeMask);
    server->clipboard = server->atom("CLIPBOARD");
    server->targets = server->atom("TARGETS");
    server->timestamp = server->atom("TIMESTAMP");
    server->incr = server->atom("INCR");
    server->utf8 = server->atom("UTF8_STRING");
    server->transfer = server->atom("CORVANE_CLIPBOARD");
    server->time_probe = server->atom("CORVANE_TIME");
    server->manager = server->atom("CLIPBOARD_MANAGER");
    server->save_targets = server->atom("SAVE_TARGETS");
    server->save_list = server->atom("CORVANE_SAVE_TARGETS");
    XFixesSelectSelectionInput(display, server->window, server->clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(display, False);

    std::shared_ptr<X11Clipboard> clipboard(new X11Clipboard());
    server->foreign_changes = &clipboard->foreign_changes_;
    server->served_reads = &clipboard->served_reads_;
    clipboard->server_ = std::move(server);
    if (::pipe2(clipboard->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return util::Error("cannot create a wake-up pipe");
    clipboard->thread_ = std::thread([raw = clipboard.get()] {
        pthread_setname_np(pthread_self(), "clipboard");
        raw->serve();
    });
    return clipboard;
}

X11Clipboard::~X11Clipboard() {
    stopping_.store(true);
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (server_ && server_->window != None && !server_->connection->lost()) {
        XDestroyWindow(server_->display, server_->window);
    }
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

bool X11Clipboard::usable() const { return !server_->connection->lost(); }

void X11Clipboard::serve() {
    Server& server = *server_;
    pollfd fds[2] = {{ConnectionNumber(server.display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_.load()) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(tasks_mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        while (!server.connection->lost() && XPending(server.display) > 0) {
            XEvent event;
            XNextEvent(server.display, &event);
            server.handle(event);
        }
        if (server.connection->lost()) {
            server.end_everything();
            fds[0].fd = -1;  // only tasks and the stop request are left to serve
        }
        const auto now = steady_clock::now();
        int timeout = -1;
        if (auto next = server.expire(now)) {
            timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count()) + 1;
            timeout = std::max(timeout, 0);
        }
        fds[0].revents = fds[1].revents = 0;
        (void)::poll(fds, 2, timeout);
        if ((fds[1].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {}
        }
    }
    server.end_everything();
}

void X11Clipboard::post(std::function<void(Server&)> task) {
    {
        std::lock_guard lock(tasks_mutex_);
        tasks_.push_back([this, task = std::move(task)] { task(*server_); });
    }
    (void)!::write(wake_[1], "t", 1);
}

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
    auto reply = std::make_shared<Reply<T>>();
    post([begin = std::move(begin), reply](Server& server) {
        begin(server, [reply](T value) {
            std::lock_guard lock(reply->mutex);
            reply->value.emplace(std::move(value));
            reply->cv.notify_all();
        });
    });
    std::unique_lock lock(reply->mutex);
    if (!reply->cv.wait_for(lock, limit, [&] { return reply->value.has_value(); })) return std::nullopt;
    return std::move(reply->value);
}

namespace {
using Data = X11Clipboard::Server::Data;
}  // namespace

std::optional<std::string> X11Clipboard::read_target(const char* target) {
    if (!usable()) return std::nullopt;
    const std::string name = target;
    auto result = request<util::Result<Data>>(
        [name](Server& server, std::function<void(util::Result<Data>)> reply) {
            server.begin_read(server.atom(name.c_str()), MAX_ITEM_BYTES, steady_clock::now() + CALL_LIMIT,
                              std::move(reply));
        },
        CALL_LIMIT + std::chrono::milliseconds(500));
    if (!result || !*result) return std::nullopt;
    return std::move((*result)->bytes);
}

std::optional<std::string> X11Clipboard::read_text() {
    std::lock_guard lock(call_mutex_);
    if (auto text = read_target("UTF8_STRING")) return text;
    if (auto text = read_target("text/plain;charset=utf-8")) return text;
    if (auto text = read_target("STRING")) return latin1_to_utf8(*text);
    return std::nullopt;
}

std::optional<std::string> X11Clipboard::read_html() {
    std::lock_guard lock(call_mutex_);
    auto html = read_target("text/html");
    if (!html) return std::nullopt;
    return html_to_utf8(*html);
}

std::optional<ClipboardImage> X11Clipboard::read_image() {
    std::lock_guard lock(call_mutex_);
    auto png = read_target("image/png");
    if (!png) return std::nullopt;
    auto size = png_size(*png);
    if (!size) return std::nullopt;
    return ClipboardImage{size->first, size->second, std::move(*png)};
}

namespace {

// The forms to read, by name: those the simple reads use first, then the rest as listed, each
// once and none of the meta forms.
std::vector<std::string> forms_to_read(const std::vector<std::string>& listed) {
    std::vector<std::string> order;
    auto add = [&](const std::string& name) {
        if (name.empty() || std::find(order.begin(), order.end(), name) != order.end()) return;
        if (std::find(META_TARGETS.begin(), META_TARGETS.end(), name) != META_TARGETS.end()) return;
        order.push_back(name);
    };
    for (std::string_view first : FIRST_TARGETS) {
        if (std::find(listed.begin(), listed.end(), first) != listed.end()) add(std::string(first));
    }
    for (const std::string& name : listed) add(name);
    return order;
}

// The owner's list of forms, in its order.
std::vector<std::string> listed_forms(X11Clipboard::Server& server, const Data& data) {
    std::vector<std::string> names;
    if (data.format != 32) return names;
    for (std::size_t at = 0; at + 4 <= data.bytes.size(); at += 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, data.bytes.data() + at, 4);
        names.push_back(server.atom_name(value));
    }
    return names;
}

}  // namespace

std::optional<std::vector<ClipboardItem>> X11Clipboard::read_all() {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return std::nullopt;
    const auto deadline = steady_clock::now() + READ_ALL_LIMIT;
    auto remaining = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()) +
               std::chrono::milliseconds(500);
    };
    // The list of forms, as names (atom names are asked on the serving thread's connection).
    auto listed = request<std::optional<std::vector<std::string>>>(
        [deadline](Server& server, std::function<void(std::optional<std::vector<std::string>>)> reply) {
            server.begin_read(server.targets, MAX_ITEM_BYTES, deadline, [&server, reply](util::Result<Data> list) {
                if (!list) return reply(std::nullopt);
                reply(listed_forms(server, *list));
            });
        },
        remaining());
    if (!listed || !*listed) return std::nullopt;
    const std::vector<std::string>& order = **listed;
    std::vector<ClipboardItem> items;
    for (const std::string& name : forms_to_read(order)) {
        if (steady_clock::now() >= deadline) {
            log::debug(kTarget, "clipboard form {} left out: no time left to read it", name);
            continue;
        }
        auto item = request<util::Result<ClipboardItem>>(
            [name, deadline](Server& server, std::function<void(util::Result<ClipboardItem>)> reply) {
                server.begin_read(
                    server.atom(name.c_str()), MAX_ITEM_BYTES, deadline,
                    [&server, name, reply](util::Result<Data> data) {
                        if (!data) return reply(data.error());
                        reply(ClipboardItem{name, server.atom_name(data->type), data->format, std::move(data->bytes)});
                    });
            },
            remaining());
        if (!item) {
            log::debug(kTarget, "clipboard form {} left out: the clipboard did not answer", name);
        } else if (!*item) {
            log::debug(kTarget, "clipboard form {} left out: {}", name, item->error().outer());
        } else {
            items.push_back(std::move(**item));
        }
    }
    // Offered again in the owner's order, which readers take as its preference.
    auto rank = [&](const ClipboardItem& item) {
        return std::find(order.begin(), order.end(), item.target) - order.begin();
    };
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return items;
}

util::Result<void> X11Clipboard::offer(std::vector<ClipboardItem> items) {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return util::Error("lost the connection to the X server");
    auto result = request<util::Result<void>>(
        [items = std::move(items)](Server& server, std::function<void(util::Result<void>)> reply) {
            std::vector<Server::Offer> offers;
            for (const ClipboardItem& item : items) {
                const int format = item.unit_bits == 16 || item.unit_bits == 32 ? item.unit_bits : 8;
                std::string bytes = item.bytes;
                bytes.resize(bytes.size() - bytes.size() % unit_bytes(format));
                offers.push_back({server.atom(item.target.c_str()),
                                  {server.atom(item.type.c_str()), format, std::move(bytes)},
                                  item.target != HISTORY_HINT});
            }
            reply(server.take_ownership(std::move(offers)));
        },
        CALL_LIMIT);
    if (!result) return util::Error("the clipboard did not answer");
    return std::move(*result);
}

namespace {

ClipboardItem form(std::string target, std::string bytes) {
    std::string type = target;
    return ClipboardItem{std::move(target), std::move(type), 8, std::move(bytes)};
}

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
    items.push_back(form(HISTORY_HINT, "secret"));
    return offer(std::move(items));
}

util::Result<void> X11Clipboard::write_html(const std::string& html, const std::optional<std::string>& alternative) {
    std::vector<ClipboardItem> items{form("text/html", html)};
    if (alternative) add_text_forms(items, *alternative);
    return offer(std::move(items));
}

util::Result<void> X11Clipboard::write_image(const ClipboardImage& image) {
    return offer({form("image/png", image.bytes)});
}

util::Result<void> X11Clipboard::write_all(const std::vector<ClipboardItem>& items) { return offer(items); }

util::Result<void> X11Clipboard::clear() {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return util::Error("lost the connection to the X server");
    return on_thread([](Server& server) { server.give_up_ownership(); });
}

HandOver X11Clipboard::hand_over(std::chrono::milliseconds limit) {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return HandOver::NotOwner;
    const auto deadline = steady_clock::now() + limit;
    auto outcome = request<HandOver>(
        [deadline](Server& server, std::function<void(HandOver)> reply) {
            server.begin_hand_over(deadline, std::move(reply));
        },
        limit + std::chrono::milliseconds(200));
    const HandOver result = outcome.value_or(HandOver::TimedOut);
    if (result != HandOver::NotOwner) log::debug(kTarget, "handing the clipboard over: {}", to_string(result));
    return result;
}

}  // namespace corvane::platform::linux_x11
