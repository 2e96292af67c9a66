/*
 * Implements an in-process crash-reporting client shaped like a Sentry SDK: DSN parsing, a Scope
 * of tags and breadcrumbs, a Client that completes events and hands them to its transport, and a
 * process-wide Hub that binds one client and holds the shared scope. init_sentry_at binds a client
 * whose transport writes envelopes to a folder on disk, then installs a fault hook that turns each
 * reported programming error into a fatal event built from its text backtrace. The Hub copies its
 * client and scope under its lock and captures outside it. ClientGuard closes and unbinds its
 * client when it goes out of scope, and fatal_error_reported tells whether a fault seen during
 * termination was captured.
 */
#include "crashes/crashes.h"

#include "config.h"
#include "crashes/scrub.h"
#include "crashes/transport.h"
#include "util/thread.h"

#include <fmt/format.h>
#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <random>

namespace corvane::crashes {

namespace {

using util::Json;

constexpr const char* kPackageName = "corvane";
constexpr const char* kClientName = "corvane.native";

// Set only by the fault hook, when a capture made during termination returned an id.
std::atomic<bool> g_fatal_reported{false};

// Serves as the event's `sdk` default and as the client field of every envelope.
Json client_identity() { return Json{{"name", kClientName}, {"version", CORVANE_VERSION}}; }

// The operating-system, device and runtime contexts, read once.
const std::map<std::string, Json>& machine_contexts() {
    // Built once under the thread-safe static initialisation and never freed, so captures during
    // process exit still see it; when uname fails only the runtime context is present.
    static const auto* contexts = [] {
        auto* out = new std::map<std::string, Json>();
        struct utsname names {};
        if (::uname(&names) == 0) {
            (*out)["os"] = Json{{"type", "os"}, {"name", names.sysname}, {"kernel_version", names.release}};
            (*out)["device"] = Json{{"type", "device"}, {"arch", names.machine}};
        }
        (*out)["runtime"] = Json{{"type", "runtime"}, {"name", "glibc"}, {"version", gnu_get_libc_version()}};
        return out;
    }();
    return *contexts;
}

// Empty text is not digits, so an empty port or project id fails these checks.
bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.'; "1http" and "ht_tp" fail.
bool valid_scheme_syntax(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Only ASCII A–Z change, independent of locale; UTF-8 bytes pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

const std::string& release_name() {
    // Formats as "corvane@" followed by the build version, once, and is never freed.
    static const auto* name = new std::string(fmt::format("{}@{}", kPackageName, CORVANE_VERSION));
    return *name;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

std::filesystem::path pending_dir(const config::DataDirProvider& data_dir) {
    return data_dir() / "crashes" / "pending";
}

std::string Dsn::envelope_url() const {
    const std::uint16_t default_port = scheme == "http" ? 80 : 443;
    std::string out = fmt::format("{}://{}", scheme, host);
    if (port && *port != default_port) out += fmt::format(":{}", *port);
    return out + fmt::format("{}api/{}/envelope/", path, project_id);
}

util::Result<Dsn> parse_dsn(std::string_view text) {
    const util::Error bad_url("no valid url provided");
    for (char c : text) {
        // Any space, control byte or DEL anywhere rejects the whole text before it is split.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return bad_url;
    }
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || !valid_scheme_syntax(text.substr(0, scheme_end))) return bad_url;
    Dsn dsn;
    dsn.scheme = ascii_lower(text.substr(0, scheme_end));
    std::string_view rest = text.substr(scheme_end + 3);
    // Query and fragment are dropped, so they never reach the path or the project id.
    rest = rest.substr(0, rest.find_first_of("?#"));

    const std::size_t authority_end = rest.find('/');
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);

    std::string_view userinfo;
    // The last '@' ends the user info, so an '@' inside the key stays in the key.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    std::string_view port_text;
    // A bracketed IPv6 host keeps its brackets and case, and only ":port" may follow the bracket.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad_url;
        dsn.host = std::string(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad_url;
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        dsn.host = ascii_lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (dsn.host.empty() || dsn.host == "[]") return bad_url;
    if (!port_text.empty()) {
        // At most five digits fit in an int, so stoi cannot overflow; "70000" passes this test and
        // fails the range check below.
        if (!is_digits(port_text) || port_text.size() > 5) return bad_url;
        const int port = std::stoi(std::string(port_text));
        if (port > 65535) return bad_url;
        dsn.port = static_cast<std::uint16_t>(port);
    }

    // Syntax errors above report "no valid url provided"; only a well-formed URL reaches the
    // scheme and key checks.
    if (dsn.scheme != "http" && dsn.scheme != "https") return util::Error("no valid scheme");
    const std::size_t colon = userinfo.find(':');
    dsn.public_key = std::string(userinfo.substr(0, colon));
    if (dsn.public_key.empty()) return util::Error("username is empty");
    // "key:" with nothing after the colon leaves the secret unset.
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
        dsn.secret_key = std::string(userinfo.substr(colon + 1));
    }
    if (path.empty() || path == "/") return util::Error("empty path");
    const std::size_t last_slash = path.rfind('/');
    // Split at the last slash: "/sentry/42" gives path "/sentry/" and project "42", while "/42/"
    // gives an empty project id and fails.
    dsn.path = std::string(path.substr(0, last_slash + 1));
    dsn.project_id = std::string(path.substr(last_slash + 1));
    if (!is_digits(dsn.project_id)) return util::Error("invalid project id");
    if (dsn.scheme == "http" && !is_loopback_host(dsn.host)) return util::Error("no valid scheme");
    return dsn;
}

// A repeated key replaces the earlier value.
void Scope::set_tag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }

void Scope::add_breadcrumb(Json breadcrumb, std::size_t max_breadcrumbs) {
    if (max_breadcrumbs == 0) return;
    // Oldest entries drop off the front: with a limit of 2, adding a, b, c keeps b, c.
    breadcrumbs_.push_back(std::move(breadcrumb));
    while (breadcrumbs_.size() > max_breadcrumbs) breadcrumbs_.pop_front();
}

void Scope::apply_to(Event& event) const {
    // try_emplace leaves the event's own tags in place, and the scope's breadcrumbs go before the
    // event's own, keeping their order.
    for (const auto& [key, value] : tags_) event.tags.try_emplace(key, value);
    event.breadcrumbs.insert(event.breadcrumbs.begin(), breadcrumbs_.begin(), breadcrumbs_.end());
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

std::optional<Uuid> Client::capture_event(Event event, const Scope& scope, const std::vector<Attachment>& attachments) {
    {
        std::lock_guard lock(mutex_);
        // The lock covers only this check; the rest of the capture runs unlocked.
        if (closed_ || !options_.transport) return std::nullopt;
    }
    if (options_.sample_rate < 1.0) {
        thread_local std::mt19937 engine{std::random_device{}()};
        // A uniform draw in [0, 1) keeps the event when it is below the rate: 0.25 keeps about a
        // quarter, and 0 drops every event.
        if (std::uniform_real_distribution<double>(0.0, 1.0)(engine) >= options_.sample_rate) return std::nullopt;
    }
    if (!event.event_id) event.event_id = Uuid::random();
    // A default-constructed time point is taken to mean the timestamp was never set.
    if (event.timestamp == std::chrono::system_clock::time_point{}) event.timestamp = std::chrono::system_clock::now();
    if (!event.release && !options_.release.empty()) event.release = options_.release;
    if (options_.default_integrations) {
        for (const auto& [key, value] : machine_contexts()) event.contexts.try_emplace(key, value);
    }
    if (!event.sdk) event.sdk = client_identity();
    // Scope data is merged before before_send, so the hook also sees and can change tags and
    // breadcrumbs.
    scope.apply_to(event);
    if (options_.before_send) event = options_.before_send(std::move(event));
    // Read after the hook, which may replace the event and its id.
    const std::optional<Uuid> id = event.event_id;
    try {
        options_.transport->send_envelope(Envelope::from_event(event, attachments, client_identity()));
    } catch (...) {
        // The transport stores nothing then; the capture itself still succeeds.
    }
    return id;
}

// Idempotent: a second call returns true at once; without a transport there is nothing to wait
// for.
bool Client::close(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    closed_ = true;
    return options_.transport ? options_.transport->shutdown(timeout) : true;
}

Hub& Hub::current() {
    static auto* hub = new Hub();  // never destroyed: threads may capture while the process exits
    return *hub;
}

void Hub::bind_client(std::shared_ptr<Client> client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
}

std::shared_ptr<Client> Hub::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

// Client and scope are copied under the lock and captured outside it, so tags set afterwards do
// not reach this event.
std::optional<Uuid> Hub::capture_event(Event event, const std::vector<Attachment>& attachments) {
    std::shared_ptr<Client> client;
    Scope scope;
    {
        std::lock_guard lock(mutex_);
        client = client_;
        scope = scope_;
    }
    if (!client) return std::nullopt;
    return client->capture_event(std::move(event), scope, attachments);
}

void Hub::set_tag(std::string key, std::string value) {
    std::lock_guard lock(mutex_);
    scope_.set_tag(std::move(key), std::move(value));
}

void Hub::add_breadcrumb(Json breadcrumb) {
    std::lock_guard lock(mutex_);
    // The breadcrumb limit is the bound client's, or 100 when none is bound.
    scope_.add_breadcrumb(std::move(breadcrumb), client_ ? client_->options().max_breadcrumbs : 100);
}

Scope Hub::scope() const {
    std::lock_guard lock(mutex_);
    return scope_;
}

ClientGuard::~ClientGuard() {
    if (!client_) return;
    client_->close(std::chrono::seconds(2));
    Hub& hub = Hub::current();
    // Unbinds only if the hub still holds this guard's client, so a client bound later stays
    // bound.
    if (hub.client() == client_) hub.bind_client(nullptr);
}

Event before_send_hook(Event event) { return scrub::scrub_event(std::move(event)); }

ClientOptions default_options(const std::filesystem::path& dir) {
    auto dsn = parse_dsn(kPlaceholderDsn);
    // kPlaceholderDsn must parse; otherwise every start fails loudly here.
    if (!dsn) throw util::ProgrammingError("placeholder DSN parses");
    ClientOptions options;
    options.dsn = std::move(*dsn);
    options.release = release_name();
    options.before_send = before_send_hook;
    options.transport = std::make_shared<transport::DiskTransport>(dir);
    return options;
}

ClientGuard init_sentry_at(const std::filesystem::path& dir) {
    auto client = std::make_shared<Client>(default_options(dir));
    // The client is bound before the hook is installed, so a fault reported right after goes
    // through it.
    Hub::current().bind_client(client);
    util::set_fault_hook([](const std::string& thread_name, const std::string& what, const std::string& backtrace) {
        // Read before the capture; a sampled-out capture, or one made with no bound client,
        // returns no id and leaves the flag unset.
        const bool terminating = util::terminate_in_progress();
        const auto id = Hub::current().capture_event(event_from_fault(thread_name, what, backtrace));
        if (id && terminating) g_fatal_reported.store(true);
    });
    util::install_terminate_handler();
    return ClientGuard(std::move(client));
}

// A line "N: function (0xADDR)" starts a frame, and a following "at path:line" line fills that
// frame's location. For "3: foo (0x4a2f)" then "at /src/a.cpp:12", the frame gets function "foo",
// address 0x4a2f, abs_path "/src/a.cpp", filename "a.cpp" and lineno 12.
Stacktrace parse_backtrace(std::string_view backtrace) {
    Stacktrace trace;
    while (!backtrace.empty()) {
        const std::size_t end = backtrace.find('\n');
        std::string_view line = backtrace.substr(0, end);
        backtrace.remove_prefix(end == std::string_view::npos ? backtrace.size() : end + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // An "at" line before any frame, and any line not in these two forms, is skipped.
        if (line.starts_with("at ") && !trace.frames.empty()) {
            std::string_view location = line.substr(3);
            const std::size_t colon = location.rfind(':');
            Frame& frame = trace.frames.back();
            // The line number is taken only when digits follow the last colon; otherwise the whole
            // location is the path.
            if (colon != std::string_view::npos && is_digits(location.substr(colon + 1))) {
                frame.lineno = static_cast<std::uint32_t>(std::stoul(std::string(location.substr(colon + 1))));
                location = location.substr(0, colon);
            }
            frame.abs_path = std::string(location);
            const std::size_t slash = location.rfind('/');
            frame.filename = std::string(slash == std::string_view::npos ? location : location.substr(slash + 1));
            continue;
        }
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos || !is_digits(line.substr(0, colon))) continue;
        std::string_view function = line.substr(colon + 2);
        Frame frame;
        if (function.ends_with(')')) {
            const std::size_t open = function.rfind(" (0x");
            if (open != std::string_view::npos) {
                // The hex lies between " (0x" and the closing parenthesis: "f (0x1a)" has open 1
                // and size 8, so it is substr(5, 2), which is "1a".
                const std::string hex(function.substr(open + 4, function.size() - open - 5));
                if (!hex.empty() && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                    frame.instruction_addr = std::stoull(hex, nullptr, 16);
                    function = function.substr(0, open);
                }
            }
        }
        if (!function.empty() && function != "??") frame.function = std::string(function);
        trace.frames.push_back(std::move(frame));
    }
    // Reversed, so the frame listed first in the text ends up last.
    std::reverse(trace.frames.begin(), trace.frames.end());
    return trace;
}

Event event_from_fault(const std::string& thread_name, const std::string& what, const std::string& backtrace) {
    Event event;
    event.level = Level::Fatal;
    Exception exception;
    exception.type = "ProgrammingError";
    exception.value = what;
    exception.mechanism = Mechanism{"programming_error", false};
    // An empty backtrace leaves the exception without a stacktrace.
    if (!backtrace.empty()) exception.stacktrace = parse_backtrace(backtrace);
    event.exception.push_back(std::move(exception));
    Thread thread;
    thread.name = thread_name;
    thread.crashed = true;
    thread.current = true;
    // The faulting thread is the only thread entry, marked both crashed and current.
    event.threads.push_back(std::move(thread));
    return event;
}

bool fatal_error_reported() { return g_fatal_reported.load(std::memory_order_relaxed); }

}  // namespace corvane::crashes
