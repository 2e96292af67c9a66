// Another X client for the clipboard tests, in one of three roles:
//   own <target> <type> <unit bits> <file> [...]  owns CLIPBOARD with these forms, each the bytes of
//                                                 its file ("refuse": listed, but never handed out);
//                                                 ends when another program takes it over
//   manager                                       owns CLIPBOARD_MANAGER like a clipboard manager: on
//                                                 SAVE_TARGETS it copies the clipboard's forms (with
//                                                 one MULTIPLE request, as real managers do), owns
//                                                 CLIPBOARD with them and serves them until killed
//   late-reader <milliseconds>                    a focused window that, when Control+V reaches it,
//                                                 waits that long and then pastes UTF8_STRING
//   close <title>                                 asks every top-level window of that title to close,
//                                                 as a window manager's close button does, and ends
//   hostile <kind>                                owns CLIPBOARD and answers badly (see `hostile`);
//                                                 prints "ready <window id>"
//   incr-hogs <count> <target>                    asks for <target> from <count> windows and never
//                                                 takes a piece; prints "announced <n> refused <m>"
// Each prints "ready" once it is in place, then one line per event ("saved <target> <type> <unit
// bits> <hex bytes>", "pasted <text>").
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Form {
    Atom target = None;
    Atom type = None;
    int format = 8;
    std::string bytes;  // packed units
    bool refuse = false;
};

Display* display = nullptr;
Window window = None;

Atom atom(const char* name) { return XInternAtom(display, name, False); }

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string name_of(Atom value) {
    char* name = XGetAtomName(display, value);
    std::string out = name != nullptr ? name : "";
    if (name != nullptr) XFree(name);
    return out;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

Time server_time() {
    const Atom probe = atom("PEER_TIME");
    XChangeProperty(display, window, probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    do {
        XWindowEvent(display, window, PropertyChangeMask, &event);
    } while (event.xproperty.atom != probe);
    return event.xproperty.time;
}

bool take(Atom property, Form& out);

// Waits for the answer to a conversion of CLIPBOARD into our property (no increments: the
// tests' forms are small).
bool convert(Atom target, Form& out) {
    const Atom property = atom("PEER_TRANSFER");
    XConvertSelection(display, atom("CLIPBOARD"), target, property, window, CurrentTime);
    XEvent event;
    while (true) {
        XNextEvent(display, &event);
        if (event.type == SelectionNotify && event.xselection.target == target) break;
    }
    if (event.xselection.property == None) return false;
    out.target = target;
    return take(property, out);
}

// Takes (reads and deletes) a property of our window that holds one form.
bool take(Atom property, Form& out) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after,
                       &data);
    out.type = type;
    out.format = format;
    out.bytes.clear();
    for (unsigned long i = 0; i < items; ++i) {
        if (format == 32) {
            const auto value = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i]);
            out.bytes.append(reinterpret_cast<const char*>(&value), 4);
        } else {
            out.bytes.append(reinterpret_cast<const char*>(data) + i * (format / 8), format / 8);
        }
    }
    if (data != nullptr) XFree(data);
    return type != None;
}

// The answer to `request` that refuses it; whoever serves it sets the property it wrote.
XSelectionEvent refusal_of(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    return reply;
}

void serve_request(const XSelectionRequestEvent& request, const std::vector<Form>& forms) {
    XSelectionEvent reply = refusal_of(request);
    const Atom property = request.property != None ? request.property : request.target;
    if (request.target == atom("TARGETS")) {
        std::vector<long> list{static_cast<long>(atom("TARGETS"))};
        for (const Form& f : forms) list.push_back(static_cast<long>(f.target));
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
    }
    for (const Form& f : forms) {
        if (f.target != request.target || f.refuse) continue;
        if (f.format == 32) {
            std::vector<long> longs(f.bytes.size() / 4);
            for (std::size_t i = 0; i < longs.size(); ++i) {
                std::uint32_t value = 0;
                std::memcpy(&value, f.bytes.data() + i * 4, 4);
                longs[i] = static_cast<long>(value);
            }
            XChangeProperty(display, request.requestor, property, f.type, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(longs.data()), static_cast<int>(longs.size()));
        } else {
            XChangeProperty(display, request.requestor, property, f.type, f.format, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(f.bytes.data()),
                            static_cast<int>(f.bytes.size() / static_cast<std::size_t>(f.format / 8)));
        }
        reply.property = property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
}

int own(int argc, char** argv) {
    std::vector<Form> forms;
    for (int i = 0; i + 3 < argc; i += 4) {
        const std::string path = argv[i + 3];
        std::stringstream bytes;
        if (path != "refuse") bytes << std::ifstream(path, std::ios::binary).rdbuf();
        forms.push_back({atom(argv[i]), atom(argv[i + 1]), std::atoi(argv[i + 2]), bytes.str(), path == "refuse"});
    }
    XSetSelectionOwner(display, atom("CLIPBOARD"), window, server_time());
    if (XGetSelectionOwner(display, atom("CLIPBOARD")) != window) return 1;
    say("ready");
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) serve_request(event.xselectionrequest, forms);
        if (event.type == SelectionClear) {
            say("lost");
            return 0;
        }
    }
}

// Fetches every target with one MULTIPLE request, as clipboard managers do: a list of (target,
// property) pairs in a property of ours; the owner answers each into its property, or writes
// None over a target it refuses.
std::vector<Form> fetch_multiple(const std::vector<Atom>& targets) {
    std::vector<long> pairs;
    std::vector<Atom> properties;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        properties.push_back(atom(("PEER_PART_" + std::to_string(i)).c_str()));
        pairs.push_back(static_cast<long>(targets[i]));
        pairs.push_back(static_cast<long>(properties.back()));
    }
    const Atom list = atom("PEER_MULTIPLE");
    XChangeProperty(display, window, list, atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    XConvertSelection(display, atom("CLIPBOARD"), atom("MULTIPLE"), list, window, CurrentTime);
    XEvent event;
    while (true) {
        XNextEvent(display, &event);
        if (event.type == SelectionNotify && event.xselection.target == atom("MULTIPLE")) break;
    }
    std::vector<Form> saved;
    if (event.xselection.property == None) return saved;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, list, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
    std::vector<long> answered(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
    if (data != nullptr) XFree(data);
    for (std::size_t i = 0; i + 1 < answered.size(); i += 2) {
        if (answered[i] == None) continue;  // refused
        Form form;
        if (take(static_cast<Atom>(answered[i + 1]), form)) {
            form.target = static_cast<Atom>(answered[i]);
            saved.push_back(form);
        }
    }
    return saved;
}

int manager() {
    XSetSelectionOwner(display, atom("CLIPBOARD_MANAGER"), window, server_time());
    if (XGetSelectionOwner(display, atom("CLIPBOARD_MANAGER")) != window) return 1;
    say("ready");
    std::vector<Form> saved;
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent request = event.xselectionrequest;
        if (request.selection == atom("CLIPBOARD")) {
            serve_request(request, saved);
            continue;
        }
        if (request.target != atom("SAVE_TARGETS")) continue;
        // The requestor lists what to save in the property it named; read each from the clipboard.
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, request.requestor, request.property, 0, 1024, False, XA_ATOM, &type, &format,
                           &items, &after, &data);
        std::vector<Atom> targets(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + items);
        if (data != nullptr) XFree(data);
        saved = fetch_multiple(targets);
        XSetSelectionOwner(display, atom("CLIPBOARD"), window, server_time());
        for (const Form& form : saved) {
            say("saved " + name_of(form.target) + " " + name_of(form.type) + " " + std::to_string(form.format) + " " +
                hex(form.bytes));
        }
        XSelectionEvent reply = refusal_of(request);
        reply.property = request.property;
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }
}

// A clipboard owner that answers badly, as a hung or hostile program does.
//   silent        never answers
//   incr-stall    lists UTF8_STRING, announces it in increments and never sends a piece
//   incr-trickle  lists UTF8_STRING, sends it in increments of one byte every 0.9 s
//   no-targets    refuses TARGETS, trickles UTF8_STRING like incr-trickle
//   junk-targets  lists 200,000 atoms that name nothing, answers nothing else
int hostile(const std::string& kind) {
    XSetSelectionOwner(display, atom("CLIPBOARD"), window, server_time());
    if (XGetSelectionOwner(display, atom("CLIPBOARD")) != window) return 1;
    say("ready " + std::to_string(window));
    struct Trickle {
        Window requestor;
        Atom property;
        std::size_t left;
        bool deleted;
        std::chrono::steady_clock::time_point next;
    };
    std::vector<Trickle> trickles;
    const Atom incr = atom("INCR");
    const Atom utf8 = atom("UTF8_STRING");
    const bool lists = kind != "no-targets" && kind != "silent";
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        for (Trickle& t : trickles) {
            if (!t.deleted || now < t.next || t.left == 0) continue;
            XChangeProperty(display, t.requestor, t.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>("x"), 1);
            XFlush(display);
            --t.left;
            t.deleted = false;
        }
        if (XPending(display) == 0) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            ::poll(&fd, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear) {
            say("lost");
            return 0;
        }
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            for (Trickle& t : trickles) {
                if (t.requestor == event.xproperty.window && t.property == event.xproperty.atom) {
                    t.deleted = true;
                    t.next = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
                }
            }
            continue;
        }
        if (event.type != SelectionRequest || kind == "silent") continue;
        const XSelectionRequestEvent request = event.xselectionrequest;
        const Atom property = request.property != None ? request.property : request.target;
        XSelectionEvent reply = refusal_of(request);
        if (request.target == atom("TARGETS")) {
            if (!lists) {
                // refused
            } else if (kind == "junk-targets") {
                std::vector<long> list(200000);
                for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<long>(0x1000000 + i);
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply.property = property;
            } else {
                long list[] = {static_cast<long>(atom("TARGETS")), static_cast<long>(utf8)};
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), 2);
                reply.property = property;
            }
        } else if (kind != "junk-targets") {
            long size = 1000;
            XSelectInput(display, request.requestor, PropertyChangeMask);
            XChangeProperty(display, request.requestor, property, incr, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            reply.property = property;
            if (kind != "incr-stall") trickles.push_back({request.requestor, property, 1000, false, {}});
        } else {
            continue;  // junk-targets: silent on everything but its list
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }
}

// Asks for `target` into `count` windows of its own, in increments, and never takes a piece.
int incr_hogs(int count, const std::string& target) {
    std::vector<Window> windows;
    const Atom property = atom("PEER_HOG");
    for (int i = 0; i < count; ++i) {
        Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display, w, PropertyChangeMask);
        XConvertSelection(display, atom("CLIPBOARD"), atom(target.c_str()), property, w, CurrentTime);
        windows.push_back(w);
    }
    XFlush(display);
    int announced = 0, refused = 0;
    while (announced + refused < count) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionNotify) continue;
        if (event.xselection.property == None) {
            ++refused;
        } else {
            ++announced;
        }
    }
    say("announced " + std::to_string(announced) + " refused " + std::to_string(refused));
    while (true) pause();
}

int late_reader(int delay_ms) {
    XClassHint hint{const_cast<char*>("late-reader"), const_cast<char*>("Corvane-late-reader")};
    XSetClassHint(display, window, &hint);
    XSelectInput(display, window, PropertyChangeMask | KeyPressMask | FocusChangeMask | ExposureMask);
    XMapRaised(display, window);
    XSync(display, False);
    for (int attempt = 0; attempt < 200; ++attempt) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        if (attributes.map_state == IsViewable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XChangeProperty(display, DefaultRootWindow(display), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(display, False);
    say("ready");
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != KeyPress) continue;
        if (XLookupKeysym(&event.xkey, 0) != XK_v || (event.xkey.state & ControlMask) == 0) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        Form form;
        say(convert(atom("UTF8_STRING"), form) ? "pasted " + form.bytes : "pasted nothing");
        return 0;
    }
}

int close_windows(const std::string& title) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 1;
    int closed = 0;
    for (unsigned int i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) == 0 || name == nullptr) continue;
        const bool match = title == name;
        XFree(name);
        if (!match) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = atom("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, children[i], False, NoEventMask, &event);
        ++closed;
    }
    if (children != nullptr) XFree(children);
    XSync(display, False);
    say("closed " + std::to_string(closed));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return 3;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 40, 300, 200, 100, 0, 0, 0xFFFFFF);
    XSelectInput(display, window, PropertyChangeMask);
    const std::string role = argv[1];
    if (role == "own") return own(argc - 2, argv + 2);
    if (role == "manager") return manager();
    if (role == "late-reader" && argc > 2) return late_reader(std::atoi(argv[2]));
    if (role == "close" && argc > 2) return close_windows(argv[2]);
    if (role == "hostile" && argc > 2) return hostile(argv[2]);
    if (role == "incr-hogs" && argc > 3) return incr_hogs(std::atoi(argv[2]), argv[3]);
    return 2;
}
