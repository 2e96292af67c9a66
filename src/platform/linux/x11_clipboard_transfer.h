#pragma once

#include "util/result.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Part of the X11 clipboard: data on its way between this process and other X clients. Reads
// the clipboard owner's contents into a property of our window (in increments, INCR, when the
// owner sends them so) and sends our contents to readers (in increments when large). Used only
// on the clipboard's serving thread.
namespace corvane::platform::linux_x11 {

using SteadyTime = std::chrono::steady_clock::time_point;

// Data as it travels in a window property: its type, its unit size, its packed units.
struct TransferData {
    Atom type = None;
    int format = 8;
    std::string bytes;
};

// Bytes per unit of a property format (8, 16 or 32).
std::size_t unit_bytes(int format);
// Property data as Xlib hands it out (32-bit units widened to long) → packed units.
std::string pack_units(const unsigned char* data, unsigned long items, int format);
// Packed units → what XChangeProperty takes (32-bit units as long).
std::vector<long> widen_units(std::string_view packed);

class Transfers {
public:
    using ReadDone = std::function<void(util::Result<TransferData>)>;

    // Transfers of `selection` for `window` on `display`; `served_reads` counts the contents
    // handed out in full; at most `max_sending` incremental transfers to others at once.
    Transfers(Display* display, Window window, Atom selection, std::atomic<std::uint64_t>* served_reads,
              std::size_t max_sending);

    // ---- reading the owner's contents ----

    // Asks the selection's owner for `target`; `done` gets the data, or an error when the owner
    // refuses, sends more than `limit` bytes, or lets a step (or `final_deadline`) pass.
    void begin_read(Atom target, std::size_t limit, SteadyTime final_deadline, ReadDone done);
    // Ends the read in progress, if any, with `why`; a late answer to it is ignored.
    void abandon_read(const std::string& why);
    void on_read_answer(const XSelectionEvent& event);
    // A property change on our own window (the next piece of an incremental read).
    void on_own_property(const XPropertyEvent& event);

    // ---- sending our contents ----

    // Gives `data` to a requestor in `property`: at once when it fits into one property change,
    // else announced (INCR) and sent a piece each time the requestor has taken the previous one.
    // Transfers in progress share `data`. `counts`: handing it out in full counts as a served
    // read. False (nothing sent) when `max_sending` are in progress already.
    bool send(Window requestor, Atom property, std::shared_ptr<const TransferData> data, bool counts);
    // A property change on another program's window (a requestor took a piece).
    void on_foreign_property(const XPropertyEvent& event);

    // Ends what has run out of time; the time of the next deadline, if any.
    std::optional<SteadyTime> expire(SteadyTime now);
    // Ends every transfer (the connection is gone or the clipboard stops).
    void end_everything();

private:
    struct PendingRead {
        Atom target = None;
        std::size_t limit = 0;
        SteadyTime final_deadline;
        SteadyTime deadline;  // of the current step
        bool incremental = false;
        TransferData data;
        ReadDone done;
    };
    struct Outgoing {
        Window requestor = None;
        Atom property = None;
        std::shared_ptr<const TransferData> data;
        std::size_t sent = 0;
        bool counts = false;
        SteadyTime deadline;
    };

    std::size_t piece_limit() const;
    void put_property(Window target_window, Atom property, const TransferData& data, std::string_view packed);
    util::Result<TransferData> take_property(std::size_t limit);
    void finish_read(util::Result<TransferData> result, bool unfinished = false);
    void refresh_read_deadline();
    void on_read_piece();
    void end_outgoing(std::vector<Outgoing>::iterator it);

    Display* display_;
    Window window_;
    Atom selection_;
    Atom incr_;
    Atom transfer_;  // the property of our window that reads arrive in
    unsigned retired_transfers_ = 0;
    std::atomic<std::uint64_t>* served_reads_;
    std::size_t max_sending_;
    std::optional<PendingRead> pending_;
    std::vector<Outgoing> outgoing_;
};

}  // namespace corvane::platform::linux_x11
