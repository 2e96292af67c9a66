#pragma once

#include "config.h"
#include "crashes/envelope.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The in-process crash-report client: options, client, scope and the process-wide hub, plus
// the DSN parser and the start-up entry `init_sentry_at`. Every event is written to disk by the
// transport; nothing is sent at the moment of a crash.
namespace corvane::crashes {

// "corvane@0.1.0", built once on first use. Thread-safe.
const std::string& release_name();

// The data directory joined with "crashes" and "pending". Creates nothing.
std::filesystem::path pending_dir(const config::DataDirProvider& data_dir = config::data_dir);

// A crash-report server address: scheme://public[:secret]@host[:port]/[path/]project.
struct Dsn {
    std::string scheme;  // "http" or "https"
    std::string public_key;
    std::optional<std::string> secret_key;
    std::string host;  // IPv6 literals keep their brackets
    std::optional<std::uint16_t> port;
    std::string path;  // begins and ends with "/"
    std::string project_id;

    // scheme://host[:port]{path}api/{project}/envelope/ (the port only when not the scheme's default).
    std::string envelope_url() const;
};

// Parses a DSN. Errors (exact texts): "no valid url provided", "no valid scheme" (also for
// "http" with a host that is not loopback: real reports travel over https), "username is
// empty", "empty path", "invalid project id". Thread-safe.
util::Result<Dsn> parse_dsn(std::string_view text);

// "localhost", "[::1]" or a dotted 127.x.y.z address.
bool is_loopback_host(std::string_view host);

// The compiled-in DSN that makes the client active; nothing is ever sent to it.
inline constexpr std::string_view kPlaceholderDsn = "https://00000000000000000000000000000000@crash.invalid/0";

// Where the client hands each finished envelope. Called synchronously on the capturing thread.
class Transport {
public:
    virtual ~Transport() = default;
    // Consumes the envelope in every case.
    virtual void send_envelope(Envelope envelope) = 0;
    virtual bool flush(std::chrono::milliseconds timeout) = 0;
    virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

struct ClientOptions {
    Dsn dsn;
    std::string release;
    std::function<Event(Event)> before_send;  // may rewrite; never drops
    std::shared_ptr<Transport> transport;
    double sample_rate = 1.0;
    std::size_t max_breadcrumbs = 100;
    bool attach_stacktrace = false;
    bool default_integrations = true;  // programming-error capture, contexts
    bool debug = false;
};

// Tags and breadcrumbs that every event captured through a hub carries. Not thread-safe on
// its own: the hub guards it.
class Scope {
public:
    void set_tag(std::string key, std::string value);
    void add_breadcrumb(util::Json breadcrumb, std::size_t max_breadcrumbs);
    // Adds the scope's tags (an event's own tag of the same key wins) and breadcrumbs.
    void apply_to(Event& event) const;

    const std::map<std::string, std::string>& tags() const { return tags_; }

private:
    std::map<std::string, std::string> tags_;
    std::deque<util::Json> breadcrumbs_;
};

class Client {
public:
    explicit Client(ClientOptions options);

    // Fills in id, time, release, contexts and client identity where the event lacks them,
    // applies the scope, runs the before-send hook, and hands the envelope (the event and the
    // attachments) to the transport. Returns the event id; nullopt once closed or when
    // sampled out. Thread-safe.
    std::optional<Uuid> capture_event(Event event, const Scope& scope, const std::vector<Attachment>& attachments = {});

    // Shuts the transport down; later captures are dropped. Thread-safe, idempotent.
    bool close(std::chrono::milliseconds timeout);

    const ClientOptions& options() const { return options_; }

private:
    ClientOptions options_;
    std::mutex mutex_;
    bool closed_ = false;
};

// The process-wide hub: the bound client and the scope. Thread-safe.
class Hub {
public:
    static Hub& current();

    void bind_client(std::shared_ptr<Client> client);
    std::shared_ptr<Client> client() const;

    // Captures on the bound client with a copy of the scope; nullopt without a client.
    std::optional<Uuid> capture_event(Event event, const std::vector<Attachment>& attachments = {});
    void set_tag(std::string key, std::string value);
    void add_breadcrumb(util::Json breadcrumb);
    Scope scope() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Client> client_;
    Scope scope_;
};

// Keeps the client bound while it lives; dropping it closes the client and unbinds it.
class ClientGuard {
public:
    explicit ClientGuard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    ClientGuard(ClientGuard&&) = default;
    ClientGuard& operator=(ClientGuard&&) = delete;
    ClientGuard(const ClientGuard&) = delete;
    ~ClientGuard();

    const std::shared_ptr<Client>& client() const { return client_; }

private:
    std::shared_ptr<Client> client_;
};

// The before-send hook: the event through `scrub::scrub_event`.
Event before_send_hook(Event event);

// The options `init_sentry_at` uses, with a DiskTransport on `dir`. Throws
// util::ProgrammingError("placeholder DSN parses") if the placeholder does not parse.
ClientOptions default_options(const std::filesystem::path& dir);

// Builds the client on a DiskTransport writing to `dir`, binds it to the hub, and routes every
// fault that ends a thread (util::spawn) or the process (the terminate handler, installed here)
// into it as an event with its stack trace. Call once, first thing in `run`.
ClientGuard init_sentry_at(const std::filesystem::path& dir);

// The event for a programming error that ended thread `thread_name`: level fatal, one
// exception "ProgrammingError" (not handled) with the frames read from `backtrace` (the text
// util::ProgrammingError::backtrace gives).
Event event_from_fault(const std::string& thread_name, const std::string& what, const std::string& backtrace);

// Frames from a util backtrace text ("   0: function" lines, each optionally followed by
// "        at file:line"), outermost caller first.
Stacktrace parse_backtrace(std::string_view backtrace);

// True once the terminate path has stored its report: the abort that follows is already on
// disk, so the native reporter must not write a second one. Async-signal-safe.
bool fatal_error_reported();

}  // namespace corvane::crashes
