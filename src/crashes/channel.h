#pragma once

#include "util/fs.h"
#include "util/result.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The messages between the app and its native-crash reporter. They travel over one private
// AF_UNIX SOCK_SEQPACKET socket pair (one message per packet), created by the app before it
// starts the reporter, which inherits its end by descriptor; nothing listens on a named socket.
// The reporter's end has SO_PASSCRED on, so every message carries the kernel-checked process id
// of its sender and the reporter accepts messages from its parent only.
namespace corvane::crashes::channel {

using Fd = util::UniqueFd;

// The two ends of a new channel. Both are close-on-exec; the reporter's end receives credentials.
struct Channel {
    Fd app;
    Fd reporter;
};
// Fails when the socket pair cannot be created or set up. Thread-safe.
util::Result<Channel> make_channel();

// Tag keys and values longer than this are cut (at a UTF-8 character boundary).
inline constexpr std::size_t kMaxTagBytes = 200;

// A scope tag the reporter applies to its own client.
struct Tag {
    std::string key;
    std::string value;
};

// A crash of the app: the crash context that the exception handler captured and the write end
// of a pipe that the reporter closes once the dump is stored (the app waits on its read end).
struct DumpRequest {
    pid_t sender = 0;
    std::vector<std::byte> context;
    Fd ack;
};

using Message = std::variant<Tag, DumpRequest>;

// Sends a tag update. Thread-safe (one packet per message). Fails when the reporter's end is
// closed (the reporter has ended); never raises SIGPIPE.
util::Result<void> send_tag(int fd, std::string_view key, std::string_view value);

// Asks the reporter to dump this process and waits until it has stored the report, or until
// `timeout_ms` has passed. Returns true when the reporter answered. Async-signal-safe: it only
// makes system calls (no allocation, no lock, never SIGPIPE); meant for the crash signal path.
bool request_dump(int fd, const void* context, std::size_t size, int timeout_ms) noexcept;

// Waits for the next message. Returns nullopt when the app's end has closed (or the channel
// fails); an error for a
// packet that is not a well-formed message from `expected_sender` (the caller skips it; any
// descriptor it carried is closed). Not thread-safe: one reader per channel.
util::Result<std::optional<Message>> receive(int fd, pid_t expected_sender);

}  // namespace corvane::crashes::channel
