#pragma once

#include "util/json.h"
#include "util/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The crash-report event record and the envelope that carries it (a header line, then for each
// item a header line and its payload), as the crash-report server's envelope protocol reads them.
namespace corvane::crashes {

// A 128-bit random identifier, the id of an event.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A random version-4 id. Thread-safe.
    static Uuid random();
    // 32 lower-case hex digits in groups of 8-4-4-4-12 joined by hyphens.
    std::string hyphenated() const;
    // The same 32 hex digits without hyphens (the form the protocol's JSON uses).
    std::string simple() const;
    // Either form, any case; nullopt for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    bool operator==(const Uuid&) const = default;
};

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view to_string(Level level);

struct Frame {
    std::optional<std::string> function;
    std::optional<std::string> symbol;
    std::optional<std::string> module;
    std::optional<std::string> package;
    std::optional<std::string> filename;
    std::optional<std::string> abs_path;
    std::optional<std::uint32_t> lineno;
    std::optional<std::uint32_t> colno;
    std::optional<std::uint64_t> instruction_addr;
    std::optional<bool> in_app;
};

// Frames ordered from the outermost caller to the innermost (crashing) frame.
struct Stacktrace {
    std::vector<Frame> frames;
};

struct Mechanism {
    std::string type;
    std::optional<bool> handled;
};

struct Exception {
    std::string type;
    std::optional<std::string> value;
    std::optional<std::string> module;
    std::optional<Mechanism> mechanism;
    std::optional<Stacktrace> stacktrace;
    std::optional<Stacktrace> raw_stacktrace;
};

struct Thread {
    std::optional<std::uint64_t> id;
    std::optional<std::string> name;
    bool crashed = false;
    bool current = false;
    std::optional<Stacktrace> stacktrace;
    std::optional<Stacktrace> raw_stacktrace;
};

struct LogEntry {
    std::string message;
    std::vector<util::Json> params;
};

struct Event {
    std::optional<Uuid> event_id;
    std::chrono::system_clock::time_point timestamp{};
    std::string platform = "native";
    Level level = Level::Error;
    std::optional<std::string> logger;
    std::optional<std::string> culprit;
    std::optional<std::string> transaction;
    std::optional<std::string> server_name;
    std::optional<std::string> release;
    std::optional<std::string> environment;
    std::optional<std::string> message;
    std::optional<LogEntry> logentry;
    std::optional<Stacktrace> stacktrace;
    std::vector<Exception> exception;
    std::vector<Thread> threads;
    std::map<std::string, std::string> tags;
    std::map<std::string, util::Json> extra;
    std::optional<util::Json> user;
    std::optional<util::Json> request;
    std::vector<util::Json> breadcrumbs;
    std::map<std::string, util::Json> contexts;
    std::optional<util::Json> sdk;
    std::vector<std::string> fingerprint;
};

// The event in the protocol's JSON form; absent and empty fields are left out.
util::Json to_json(const Event& event);

// A file sent along with an event (a native crash's minidump: type "event.minidump").
struct Attachment {
    std::string filename;
    std::string bytes;
    std::string attachment_type = "event.attachment";
    std::optional<std::string> content_type;
};

struct EnvelopeItem {
    util::Json header;  // holds "type" and "length" (the payload's byte count)
    std::string payload;
};

struct Envelope {
    std::optional<Uuid> event_id;
    util::Json header = util::Json::object();  // written as the header line, "event_id" included
    std::vector<EnvelopeItem> items;

    // An envelope with the event (serialised compactly) and then each attachment. The header
    // holds the event id and `sdk`; never a DSN or a send time (the files are sent later, to
    // the endpoint the configuration names).
    static Envelope from_event(const Event& event, const std::vector<Attachment>& attachments, const util::Json& sdk);

    // The bytes: the header line, then per item its header line, its payload and a line feed.
    std::string serialize() const;
};

// Reads envelope bytes back (items with or without "length"). Errors name what is malformed.
util::Result<Envelope> parse_envelope(std::string_view bytes);

}  // namespace corvane::crashes
