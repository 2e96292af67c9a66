/*
 * Carries messages between the app and a crash reporter over a connected pair of Unix
 * sequenced-packet sockets. `make_channel` creates the pair and turns on credential passing on the
 * reporter end, so `receive` can check each packet's sender process id. Every packet starts with a
 * kind byte. A tag carries a one-byte key length, the key and the value. A dump request carries a
 * context blob and, as ancillary data, the write end of a pipe on whose read end `request_dump`
 * waits with a timeout.
 */
#include "crashes/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace corvane::crashes::channel {

namespace {

// The first byte of every packet; `receive` rejects any other value.
enum class Kind : std::uint8_t { Tag = 1, DumpRequest = 2 };

// Large enough for any message the app sends (a crash context is a few kilobytes).
constexpr std::size_t kMaxPacket = 64 * 1024;
// Room for the credentials and a few descriptors: extra descriptors are closed, never leaked.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(4 * sizeof(int));

// Must run straight after the failing call, before anything else can change errno.
util::Error os_error(const char* what) { return util::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// What one packet's control data carried.
struct Ancillary {
    // Stays -1 when no credentials arrived, and `receive` then compares -1 with the expected
    // sender.
    pid_t sender = -1;
    std::vector<Fd> fds;
};

Ancillary read_ancillary(msghdr& msg) {
    Ancillary out;
    for (cmsghdr* hdr = CMSG_FIRSTHDR(&msg); hdr != nullptr; hdr = CMSG_NXTHDR(&msg, hdr)) {
        if (hdr->cmsg_level != SOL_SOCKET) continue;
        if (hdr->cmsg_type == SCM_CREDENTIALS && hdr->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(hdr), sizeof(cred));
            out.sender = cred.pid;
        } else if (hdr->cmsg_type == SCM_RIGHTS) {
            // The count comes from the header length. Every descriptor is collected, even on a
            // message that is later rejected, so each ends up held by an Fd.
            std::size_t count = (hdr->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(hdr) + i * sizeof(int), sizeof(int));
                out.fds.emplace_back(fd);
            }
        }
    }
    return out;
}

}  // namespace

util::Result<Channel> make_channel() {
    int fds[2];
    // SEQPACKET keeps message boundaries, so each recvmsg returns exactly one send. CLOEXEC keeps
    // both ends out of programs started by exec.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return os_error("socketpair");
    Channel channel{Fd(fds[0]), Fd(fds[1])};
    const int on = 1;
    // Only the receiving end needs SO_PASSCRED to be given the sender's credentials with each
    // packet.
    if (::setsockopt(channel.reporter.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        return os_error("SO_PASSCRED");
    }
    return channel;
}

util::Result<void> send_tag(int fd, std::string_view key, std::string_view value) {
    key = cut_utf8(key, kMaxTagBytes);
    value = cut_utf8(value, kMaxTagBytes);
    std::string packet;
    packet.reserve(2 + key.size() + value.size());
    // The value needs no length: it is whatever follows the key. For example, key "os" and value
    // "linux" give bytes 1, 2, 'o', 's', then "linux", 9 in all.
    packet.push_back(static_cast<char>(Kind::Tag));
    packet.push_back(static_cast<char>(key.size()));
    packet.append(key);
    packet.append(value);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a closed reporter end an EPIPE error instead of a SIGPIPE.
        sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return os_error("send tag to the crash reporter");
    return {};
}

// Uses only system calls and stack buffers, with no allocation. Returns true only when the
// reporter writes to or closes the pipe before the timeout.
bool request_dump(int fd, const void* context, std::size_t size, int timeout_ms) noexcept {
    int ack[2];
    if (::pipe2(ack, O_CLOEXEC) != 0) return false;

    auto kind = static_cast<std::uint8_t>(Kind::DumpRequest);
    // The context is sent in place as a second part; the cast is needed because iovec's base
    // pointer is not const, and sendmsg only reads it.
    iovec parts[2] = {{&kind, 1}, {const_cast<void*>(context), size}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* hdr = CMSG_FIRSTHDR(&msg);
    hdr->cmsg_level = SOL_SOCKET;
    hdr->cmsg_type = SCM_RIGHTS;
    hdr->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(hdr), &ack[1], sizeof(int));

    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    ::close(ack[1]);  // from now on only the reporter holds the write end
    if (sent < 0) {
        ::close(ack[0]);
        return false;
    }

    // poll reports ready on data or on hang-up once the reporter's copy of the write end closes; 0
    // means the timeout passed.
    pollfd wait{ack[0], POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    ::close(ack[0]);
    return ready > 0;
}

util::Result<std::optional<Message>> receive(int fd, pid_t expected_sender) {
    // A packet larger than this buffer sets MSG_TRUNC and is rejected below.
    std::vector<std::byte> packet(kMaxPacket);
    alignas(cmsghdr) char control[kControlBytes];
    iovec part{packet.data(), packet.size()};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t got;
    do {
        got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::optional<Message>{};  // the channel is unusable: as good as closed
    Ancillary extra = read_ancillary(msg);
    // Zero bytes with no descriptors is the end of the stream; a message still carrying
    // descriptors goes on to the checks.
    if (got == 0 && extra.fds.empty()) return std::optional<Message>{};  // the app's end closed

    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return util::Error("oversized message");
    // The sender comes from the packet's SCM_CREDENTIALS, so a packet from any other process is
    // refused.
    if (extra.sender != expected_sender) {
        return util::Error(fmt::format("message from process {}, not from {}", extra.sender, expected_sender));
    }
    packet.resize(static_cast<std::size_t>(got));
    if (packet.empty()) return util::Error("empty message");

    switch (static_cast<Kind>(packet[0])) {
        case Kind::Tag: {
            if (!extra.fds.empty() || packet.size() < 2) return util::Error("malformed tag message");
            auto key_size = static_cast<std::size_t>(packet[1]);
            // For example, with a 9-byte packet and key_size 2, the key is bytes 2–3 and the value
            // the last 5; key_size 8 fails, because only 7 bytes follow the header.
            if (key_size > kMaxTagBytes || packet.size() - 2 < key_size ||
                packet.size() - 2 - key_size > kMaxTagBytes) {
                return util::Error("malformed tag message");
            }
            const char* text = reinterpret_cast<const char*>(packet.data()) + 2;
            return std::optional<Message>(
                Tag{std::string(text, key_size), std::string(text + key_size, packet.size() - 2 - key_size)});
        }
        case Kind::DumpRequest: {
            // The single descriptor is the acknowledgement pipe's write end; the context is
            // everything after the kind byte, which may be empty.
            if (extra.fds.size() != 1) return util::Error("dump request without exactly one descriptor");
            DumpRequest request;
            request.sender = extra.sender;
            request.context.assign(packet.begin() + 1, packet.end());
            request.ack = std::move(extra.fds.front());
            return std::optional<Message>(std::move(request));
        }
    }
    // Reached for any kind byte other than 1 or 2.
    return util::Error("unknown message kind");
}

}  // namespace corvane::crashes::channel
