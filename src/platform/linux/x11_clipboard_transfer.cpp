/*
 * Moves clipboard data through window properties in both directions, with one read and up to
 * `max_sending` sends at a time. A read asks the owner to convert into `transfer_` on our window.
 * It then either takes the whole property from the answer or, on an INCR announcement, deletes the
 * property after each piece until an empty piece ends it. A send writes at once when the data fits
 * one request; otherwise it announces INCR on the requestor's window and writes a piece each time
 * that property is deleted. Events arrive through on_read_answer, on_own_property and
 * on_foreign_property, and expire ends anything whose step deadline has passed.
 */
#include "platform/linux/x11_clipboard_transfer.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstring>

namespace corvane::platform::linux_x11 {
namespace {

using std::chrono::steady_clock;

// How long another program has for each step of handing over its clipboard contents.
constexpr std::chrono::milliseconds READ_LIMIT{1000};
// Contents larger than this are sent in increments of this size.
constexpr std::size_t INCREMENT_BYTES = 256u << 10;
// How long a program reading our contents in increments has for each step.
constexpr std::chrono::milliseconds SEND_LIMIT{5000};

// The INCR announcement holds one 32-bit size, packed as 4 bytes by pack_units; with fewer than 4
// bytes the size counts as 0, which no limit check rejects.
std::size_t announced_size(const TransferData& announcement) {
    std::uint32_t size = 0;
    if (announcement.bytes.size() >= 4) std::memcpy(&size, announcement.bytes.data(), 4);
    return size;
}

}  // namespace

// Any format other than 32 or 16 is taken as 8-bit units.
std::size_t unit_bytes(int format) { return format == 32 ? 4 : format == 16 ? 2 : 1; }

// Xlib hands out format-32 data as one long per unit, so each long is cut to its low 32 bits and
// written as 4 bytes; 8- and 16-bit data is already packed and is copied as is. Example: 3
// format-32 items give a 12-byte string.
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

// The reverse of pack_units for format 32: every 4 bytes become one long, and a trailing remainder
// of fewer than 4 bytes is dropped.
std::vector<long> widen_units(std::string_view packed) {
    std::vector<long> out(packed.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t value = 0;
        std::memcpy(&value, packed.data() + i * 4, 4);
        out[i] = static_cast<long>(value);
    }
    return out;
}

// INCR and the first transfer property are interned once here; finish_read replaces `transfer_`
// whenever a read ends unfinished.
Transfers::Transfers(Display* display, Window window, Atom selection, std::atomic<std::uint64_t>* served_reads,
                     std::size_t max_sending)
    : display_(display),
      window_(window),
      selection_(selection),
      incr_(XInternAtom(display, "INCR", False)),
      transfer_(XInternAtom(display, "CORVANE_CLIPBOARD", False)),
      served_reads_(served_reads),
      max_sending_(max_sending) {}

// ---- reading the owner's contents ----

void Transfers::begin_read(Atom target, std::size_t limit, SteadyTime final_deadline, ReadDone done) {
    // Each step gets at most READ_LIMIT and never runs past the caller's final deadline; a new
    // call replaces any pending read without calling its `done`.
    const SteadyTime step = std::min(steady_clock::now() + READ_LIMIT, final_deadline);
    pending_ = PendingRead{target, limit, final_deadline, step, false, {}, std::move(done)};
    // A value left over in the property must not pass for the answer, so the property is cleared
    // before asking.
    XDeleteProperty(display_, window_, transfer_);
    XConvertSelection(display_, selection_, target, transfer_, window_, CurrentTime);
    XFlush(display_);
}

void Transfers::abandon_read(const std::string& why) { finish_read(util::Error(why), true); }

// A property of our window: none when it is absent; "too large" when it holds more than
// `limit` bytes. An INCR announcement is returned and left in place; anything else is deleted.
util::Result<TransferData> Transfers::take_property(std::size_t limit) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* chunk = nullptr;
    // A zero-length read first learns the type and, in `after`, the full size in bytes, so an
    // oversized value can be refused without fetching it.
    if (XGetWindowProperty(display_, window_, transfer_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                           &chunk) != Success) {
        return util::Error("could not read the transfer property");
    }
    if (chunk != nullptr) XFree(chunk);
    if (type == None) return util::Error("nothing was handed over");
    const bool announcement = type == incr_;
    // Only a plain value is checked against the limit here; the caller checks the size that an
    // announcement gives.
    if (!announcement && after > limit) {
        XDeleteProperty(display_, window_, transfer_);
        return util::Error("too large");
    }
    chunk = nullptr;
    // The length is in 32-bit units, so (after + 3) / 4 rounds up to cover every byte. An
    // announcement is read without deleting it; anything else is deleted as it is read, which also
    // tells an incremental sender the piece was taken.
    if (XGetWindowProperty(display_, window_, transfer_, 0, static_cast<long>((after + 3) / 4),
                           announcement ? False : True, AnyPropertyType, &type, &format, &items, &after,
                           &chunk) != Success) {
        return util::Error("could not read the transfer property");
    }
    TransferData data{type, format, chunk != nullptr ? pack_units(chunk, items, format) : std::string()};
    if (chunk != nullptr) XFree(chunk);
    return data;
}

// Ends the pending read. A read that ends unfinished may still be answered later: its
// transfer property is left to that answer and the next read uses a fresh one.
void Transfers::finish_read(util::Result<TransferData> result, bool unfinished) {
    // Example: after two unfinished reads the property is CORVANE_CLIPBOARD_2, and on_read_answer
    // ignores answers that still name an older property.
    if (!pending_) return;
    if (unfinished) {
        transfer_ = XInternAtom(display_, ("CORVANE_CLIPBOARD_" + std::to_string(++retired_transfers_)).c_str(), False);
    }
    // `done` is moved out and `pending_` cleared before the call, so the callback may begin the
    // next read.
    auto done = std::move(pending_->done);
    pending_.reset();
    done(std::move(result));
}

void Transfers::refresh_read_deadline() {
    pending_->deadline = std::min(steady_clock::now() + READ_LIMIT, pending_->final_deadline);
}

void Transfers::on_read_answer(const XSelectionEvent& event) {
    // Answers that arrive during an incremental read, with no read pending, or for another target
    // belong to no read in progress.
    if (!pending_ || pending_->incremental || event.target != pending_->target) return;
    if (event.property == None) {
        finish_read(util::Error("the owner did not hand it over"));
        return;
    }
    // An answer naming an older, retired property belongs to an abandoned read.
    if (event.property != transfer_) return;
    auto data = take_property(pending_->limit);
    if (!data) {
        finish_read(std::move(data));
    } else if (data->type != incr_) {
        finish_read(std::move(data));
    } else if (announced_size(*data) > pending_->limit) {
        // The read is marked unfinished because the owner may go on sending pieces into the
        // property.
        finish_read(util::Error("too large"), true);
    } else {
        pending_->incremental = true;
        refresh_read_deadline();
        XDeleteProperty(display_, window_, transfer_);  // asks for the first piece
        XFlush(display_);
    }
}

void Transfers::on_own_property(const XPropertyEvent& event) {
    // Our own deletions also raise property events; only a new value during an incremental read is
    // a piece.
    if (pending_ && pending_->incremental && event.atom == transfer_ && event.state == PropertyNewValue) {
        on_read_piece();
    }
}

void Transfers::on_read_piece() {
    auto piece = take_property(pending_->limit);
    if (!piece) {
        finish_read(piece.error(), true);
    } else if (piece->bytes.empty()) {
        finish_read(std::move(pending_->data));
    } else if (pending_->data.bytes.size() + piece->bytes.size() > pending_->limit) {
        finish_read(util::Error("too large"), true);
    } else {
        pending_->data.type = piece->type;
        pending_->data.format = piece->format;
        pending_->data.bytes += piece->bytes;
        refresh_read_deadline();
    }
}

// ---- sending our contents ----

// The largest piece that goes into one property change.
std::size_t Transfers::piece_limit() const {
    // A server without big requests reports 0 here, so the core limit is used instead.
    long limit = XExtendedMaxRequestSize(display_);
    if (limit == 0) limit = XMaxRequestSize(display_);
    // Both server limits count 4-byte units. 1024 bytes are kept back for the rest of the request,
    // and the cap is 1 MiB (4 × INCREMENT_BYTES).
    return std::min<std::size_t>(4 * INCREMENT_BYTES, static_cast<std::size_t>(limit) * 4 - 1024);
}

void Transfers::put_property(Window target_window, Atom property, const TransferData& data, std::string_view packed) {
    // Format 32 must be handed to Xlib as longs; for other formats the unit count is the byte
    // count divided by the unit size.
    if (data.format == 32) {
        std::vector<long> longs = widen_units(packed);
        XChangeProperty(display_, target_window, property, data.type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(longs.data()), static_cast<int>(longs.size()));
    } else {
        XChangeProperty(display_, target_window, property, data.type, data.format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(packed.data()),
                        static_cast<int>(packed.size() / unit_bytes(data.format)));
    }
}

bool Transfers::send(Window requestor, Atom property, std::shared_ptr<const TransferData> data, bool counts) {
    // Example: with a 1 MiB piece limit, 600 KiB go out in one property change and count as served
    // at once.
    if (data->bytes.size() <= piece_limit()) {
        put_property(requestor, property, *data, data->bytes);
        if (counts) served_reads_->fetch_add(1);
        return true;
    }
    // The refusal comes before anything is written to the requestor.
    if (outgoing_.size() >= max_sending_) return false;
    // The requestor deleting the property is its request for the next piece, so property changes
    // on its window must be delivered to us.
    XSelectInput(display_, requestor, PropertyChangeMask);
    long size = static_cast<long>(data->bytes.size());
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                    1);
    // `sent` counts the bytes already written; the deadline restarts with each piece.
    outgoing_.push_back({requestor, property, std::move(data), 0, counts, steady_clock::now() + SEND_LIMIT});
    return true;
}

// Listening to the requestor's window stops only once no other transfer to it remains, since one
// window may receive several transfers in different properties.
void Transfers::end_outgoing(std::vector<Outgoing>::iterator it) {
    const Window requestor = it->requestor;
    outgoing_.erase(it);
    const bool still_used =
        std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
    if (!still_used) XSelectInput(display_, requestor, NoEventMask);
}

void Transfers::on_foreign_property(const XPropertyEvent& event) {
    // A requestor deletes the property to take a piece; only such a deletion, on a window and
    // property being sent to, asks for more.
    if (event.state != PropertyDelete) return;
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                           [&](const Outgoing& o) { return o.requestor == event.window && o.property == event.atom; });
    if (it == outgoing_.end()) return;
    const TransferData& data = *it->data;
    // Example: 2 MiB with a 1 MiB piece limit go out as eight pieces of 256 KiB, then a ninth of 0
    // bytes once `sent` reaches the end.
    std::size_t size = std::min({INCREMENT_BYTES, piece_limit(), data.bytes.size() - it->sent});
    // Rounding down keeps a piece to whole units of the format.
    size -= size % unit_bytes(data.format);
    put_property(it->requestor, it->property, data, std::string_view(data.bytes).substr(it->sent, size));
    XFlush(display_);
    if (size == 0) {  // the empty piece that ends the transfer
        if (it->counts) served_reads_->fetch_add(1);
        end_outgoing(it);
        return;
    }
    it->sent += size;
    it->deadline = steady_clock::now() + SEND_LIMIT;
}

std::optional<SteadyTime> Transfers::expire(SteadyTime now) {
    // A timed-out read retires its property, since the owner may still answer later.
    if (pending_ && now >= pending_->deadline) finish_read(util::Error("timed out"), true);
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
        if (now >= it->deadline) {
            end_outgoing(it);
            // Erasing invalidates the iterator, so the scan starts over from the beginning.
            it = outgoing_.begin();
        } else {
            ++it;
        }
    }
    // Holds the earliest deadline still running; it stays empty when nothing is in progress.
    std::optional<SteadyTime> next;
    auto consider = [&](SteadyTime t) { next = next ? std::min(*next, t) : t; };
    if (pending_) consider(pending_->deadline);
    for (const Outgoing& o : outgoing_) consider(o.deadline);
    return next;
}

void Transfers::end_everything() {
    // The read is not marked unfinished, so no new atom is interned; outgoing transfers are
    // dropped without touching their windows.
    finish_read(util::Error("lost the connection to the X server"));
    outgoing_.clear();
}

}  // namespace corvane::platform::linux_x11
