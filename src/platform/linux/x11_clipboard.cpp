#include "platform/linux/x11_clipboard.h"

#include "platform/linux/x11_display.h"
#include "util/text.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <map>

namespace corvane::platform::linux_x11 {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long another program has to hand over its clipboard contents.
constexpr std::chrono::milliseconds READ_LIMIT{1000};
// How long a caller waits for the serving thread.
constexpr std::chrono::milliseconds CALL_LIMIT{3000};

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
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u32string chars;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
            if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
                const char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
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

}  // namespace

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
    std::unique_ptr<DisplayConnection> connection;
    Display* display = nullptr;
    Window window = None;
    int fixes_event_base = 0;
    Atom clipboard = None, targets = None, timestamp = None, incr = None, utf8 = None, transfer = None,
         time_probe = None;
    std::atomic<std::uint64_t>* foreign_changes = nullptr;

    // What this process offers while it owns the clipboard: target atom → bytes.
    std::map<Atom, std::string> offers;
    bool owned = false;
    Time owned_since = CurrentTime;

    struct PendingRead {
        Atom target = None;
        SteadyTime deadline;
        bool incremental = false;
        std::string buffer;
        std::function<void(std::optional<std::string>)> done;
    };
    std::optional<PendingRead> pending;

    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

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

    void finish_read(std::optional<std::string> value) {
        if (!pending) return;
        auto done = std::move(pending->done);
        pending.reset();
        done(std::move(value));
    }

    std::optional<std::string> take_property(Atom* type_out) {
        std::string data;
        long offset = 0;
        Atom type = None;
        while (true) {
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* chunk = nullptr;
            if (XGetWindowProperty(display, window, transfer, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                                   &items, &after, &chunk) != Success) {
                return std::nullopt;
            }
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            if (chunk != nullptr) {
                data.append(reinterpret_cast<const char*>(chunk), items * unit);
                XFree(chunk);
            }
            if (after == 0 || items == 0) break;
            offset += static_cast<long>(items * unit / 4);
        }
        XDeleteProperty(display, window, transfer);
        if (type_out != nullptr) *type_out = type;
        if (type == None) return std::nullopt;
        return data;
    }

    void begin_read(Atom target, std::function<void(std::optional<std::string>)> done) {
        const Window owner = XGetSelectionOwner(display, clipboard);
        if (owner == window) {
            auto it = offers.find(target);
            done(it == offers.end() ? std::nullopt : std::optional<std::string>(it->second));
            return;
        }
        if (owner == None) {
            done(std::nullopt);
            return;
        }
        pending = PendingRead{target, std::chrono::steady_clock::now() + READ_LIMIT, false, {}, std::move(done)};
        XDeleteProperty(display, window, transfer);
        XConvertSelection(display, clipboard, target, transfer, window, CurrentTime);
        XFlush(display);
    }

    util::Result<void> take_ownership(std::map<Atom, std::string> new_offers) {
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

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        const Atom property = request.property != None ? request.property : request.target;
        if (owned && request.selection == clipboard) {
            if (request.target == targets) {
                std::vector<Atom> list{targets, timestamp};
                for (const auto& [target, bytes] : offers) list.push_back(target);
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply.property = property;
            } else if (request.target == timestamp) {
                long time = static_cast<long>(owned_since);
                XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&time), 1);
                reply.property = property;
            } else if (auto it = offers.find(request.target); it != offers.end() && fits_one_request(it->second)) {
                XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->second.data()),
                                static_cast<int>(it->second.size()));
                reply.property = property;
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    bool fits_one_request(const std::string& bytes) const {
        long limit = XExtendedMaxRequestSize(display);
        if (limit == 0) limit = XMaxRequestSize(display);
        return static_cast<long>(bytes.size()) < limit * 4 - 1024;
    }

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
                if (pending && !pending->incremental && event.xselection.property == None) {
                    finish_read(std::nullopt);
                } else if (pending && !pending->incremental && event.xselection.property == transfer) {
                    Atom type = None;
                    auto data = take_property(&type);
                    if (type == incr) {
                        pending->incremental = true;  // deleting the property asked for the first piece
                        pending->deadline = std::chrono::steady_clock::now() + READ_LIMIT;
                    } else {
                        finish_read(std::move(data));
                    }
                }
                break;
            case PropertyNotify:
                if (pending && pending->incremental && event.xproperty.atom == transfer &&
                    event.xproperty.state == PropertyNewValue) {
                    auto piece = take_property(nullptr);
                    if (!piece || piece->empty()) {
                        finish_read(std::move(pending->buffer));
                    } else {
                        pending->buffer += *piece;
                        pending->deadline = std::chrono::steady_clock::now() + READ_LIMIT;
                    }
                }
                break;
            default:
                break;
        }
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
    XFixesSelectSelectionInput(display, server->window, server->clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(display, False);

    std::shared_ptr<X11Clipboard> clipboard(new X11Clipboard());
    server->foreign_changes = &clipboard->foreign_changes_;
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
        if (server.pending && std::chrono::steady_clock::now() >= server.pending->deadline) server.finish_read(std::nullopt);
        if (server.connection->lost()) {
            server.finish_read(std::nullopt);
            fds[0].fd = -1;  // only tasks and the stop request are left to serve
        }
        int timeout = -1;
        if (server.pending) {
            timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           server.pending->deadline - std::chrono::steady_clock::now())
                                           .count()) + 1;
            timeout = std::max(timeout, 0);
        }
        fds[0].revents = fds[1].revents = 0;
        (void)::poll(fds, 2, timeout);
        if ((fds[1].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
    }
    server.finish_read(std::nullopt);
}

util::Result<void> X11Clipboard::on_thread(const std::function<void(Server&)>& task) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    {
        std::lock_guard lock(tasks_mutex_);
        tasks_.push_back([this, task, done] {
            task(*server_);
            std::lock_guard inner(done->mutex);
            done->finished = true;
            done->cv.notify_all();
        });
    }
    (void)!::write(wake_[1], "t", 1);
    std::unique_lock lock(done->mutex);
    if (!done->cv.wait_for(lock, CALL_LIMIT, [&] { return done->finished; })) {
        return util::Error("the clipboard did not answer");
    }
    return util::ok();
}

std::optional<std::string> X11Clipboard::read_target(const char* target) {
    if (!usable()) return std::nullopt;
    struct Reply {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        std::optional<std::string> value;
    };
    auto reply = std::make_shared<Reply>();
    auto started = on_thread([target, reply](Server& server) {
        server.begin_read(server.atom(target), [reply](std::optional<std::string> value) {
            std::lock_guard lock(reply->mutex);
            reply->value = std::move(value);
            reply->finished = true;
            reply->cv.notify_all();
        });
    });
    if (!started) return std::nullopt;
    std::unique_lock lock(reply->mutex);
    if (!reply->cv.wait_for(lock, CALL_LIMIT, [&] { return reply->finished; })) return std::nullopt;
    return std::move(reply->value);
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

util::Result<void> X11Clipboard::offer(std::vector<std::pair<std::string, std::string>> offers) {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return util::Error("lost the connection to the X server");
    // Owned by the task: a task that runs after its caller stopped waiting still has its data.
    struct Offer {
        std::vector<std::pair<std::string, std::string>> offers;
        util::Result<void> result = util::ok();
    };
    auto state = std::make_shared<Offer>(Offer{std::move(offers)});
    auto ran = on_thread([state](Server& server) {
        std::map<Atom, std::string> by_atom;
        for (auto& [target, bytes] : state->offers) by_atom[server.atom(target.c_str())] = std::move(bytes);
        state->result = server.take_ownership(std::move(by_atom));
    });
    if (!ran) return ran;
    return state->result;
}

namespace {
void add_text_offers(std::vector<std::pair<std::string, std::string>>& offers, const std::string& text) {
    offers.emplace_back("UTF8_STRING", text);
    offers.emplace_back("text/plain;charset=utf-8", text);
    offers.emplace_back("TEXT", text);
    offers.emplace_back("STRING", utf8_to_latin1(text));
}
}  // namespace

util::Result<void> X11Clipboard::write_text(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> offers;
    add_text_offers(offers, text);
    return offer(std::move(offers));
}

util::Result<void> X11Clipboard::write_html(const std::string& html, const std::optional<std::string>& alternative) {
    std::vector<std::pair<std::string, std::string>> offers{{"text/html", html}};
    if (alternative) add_text_offers(offers, *alternative);
    return offer(std::move(offers));
}

util::Result<void> X11Clipboard::write_image(const ClipboardImage& image) {
    return offer({{"image/png", image.bytes}});
}

util::Result<void> X11Clipboard::clear() {
    std::lock_guard lock(call_mutex_);
    if (!usable()) return util::Error("lost the connection to the X server");
    return on_thread([](Server& server) { server.give_up_ownership(); });
}

}  // namespace corvane::platform::linux_x11
