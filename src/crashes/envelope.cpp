#include "crashes/envelope.h"

#include <fmt/format.h>

#include <random>

namespace corvane::crashes {

namespace {

using util::Json;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <typename T>
void put(Json& obj, const char* key, const std::optional<T>& value) {
    if (value) obj[key] = *value;
}

Json frame_json(const Frame& frame) {
    Json out = Json::object();
    put(out, "function", frame.function);
    put(out, "symbol", frame.symbol);
    put(out, "module", frame.module);
    put(out, "package", frame.package);
    put(out, "filename", frame.filename);
    put(out, "abs_path", frame.abs_path);
    put(out, "lineno", frame.lineno);
    put(out, "colno", frame.colno);
    if (frame.instruction_addr) out["instruction_addr"] = fmt::format("{:#x}", *frame.instruction_addr);
    put(out, "in_app", frame.in_app);
    return out;
}

Json stacktrace_json(const Stacktrace& trace) {
    Json frames = Json::array();
    for (const Frame& frame : trace.frames) frames.push_back(frame_json(frame));
    return Json{{"frames", std::move(frames)}};
}

void put_trace(Json& obj, const char* key, const std::optional<Stacktrace>& trace) {
    if (trace) obj[key] = stacktrace_json(*trace);
}

Json exception_json(const Exception& e) {
    Json out = Json::object();
    out["type"] = e.type;
    put(out, "value", e.value);
    put(out, "module", e.module);
    if (e.mechanism) {
        Json mechanism{{"type", e.mechanism->type}};
        put(mechanism, "handled", e.mechanism->handled);
        out["mechanism"] = std::move(mechanism);
    }
    put_trace(out, "stacktrace", e.stacktrace);
    put_trace(out, "raw_stacktrace", e.raw_stacktrace);
    return out;
}

Json thread_json(const Thread& t) {
    Json out = Json::object();
    put(out, "id", t.id);
    put(out, "name", t.name);
    if (t.crashed) out["crashed"] = true;
    if (t.current) out["current"] = true;
    put_trace(out, "stacktrace", t.stacktrace);
    put_trace(out, "raw_stacktrace", t.raw_stacktrace);
    return out;
}

template <typename Map>
Json object_of(const Map& map) {
    Json out = Json::object();
    for (const auto& [key, value] : map) out[key] = value;
    return out;
}

double epoch_seconds(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(t.time_since_epoch()).count()) / 1000.0;
}

}  // namespace

Uuid Uuid::random() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    Uuid id;
    for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
        std::uint64_t word = engine();
        for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return id;
}

std::string Uuid::simple() const {
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string Uuid::hyphenated() const {
    const std::string hex = simple();
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_place != (text[i] == '-')) return std::nullopt;
            if (!dash_place) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    Uuid id;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return id;
}

std::string_view to_string(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
        case Level::Fatal:
            return "fatal";
    }
    return "error";
}

Json to_json(const Event& event) {
    Json out = Json::object();
    if (event.event_id) out["event_id"] = event.event_id->simple();
    out["timestamp"] = epoch_seconds(event.timestamp);
    out["platform"] = event.platform;
    out["level"] = std::string(to_string(event.level));
    put(out, "logger", event.logger);
    put(out, "culprit", event.culprit);
    put(out, "transaction", event.transaction);
    put(out, "server_name", event.server_name);
    put(out, "release", event.release);
    put(out, "environment", event.environment);
    put(out, "message", event.message);
    if (event.logentry) {
        Json params = Json::array();
        for (const Json& p : event.logentry->params) params.push_back(p);
        out["logentry"] = Json{{"message", event.logentry->message}, {"params", std::move(params)}};
    }
    put_trace(out, "stacktrace", event.stacktrace);
    if (!event.exception.empty()) {
        Json values = Json::array();
        for (const Exception& e : event.exception) values.push_back(exception_json(e));
        out["exception"] = Json{{"values", std::move(values)}};
    }
    if (!event.threads.empty()) {
        Json values = Json::array();
        for (const Thread& t : event.threads) values.push_back(thread_json(t));
        out["threads"] = Json{{"values", std::move(values)}};
    }
    if (!event.tags.empty()) out["tags"] = object_of(event.tags);
    if (!event.extra.empty()) out["extra"] = object_of(event.extra);
    put(out, "user", event.user);
    put(out, "request", event.request);
    if (!event.breadcrumbs.empty()) {
        Json values = Json::array();
        for (const Json& b : event.breadcrumbs) values.push_back(b);
        out["breadcrumbs"] = Json{{"values", std::move(values)}};
    }
    if (!event.contexts.empty()) out["contexts"] = object_of(event.contexts);
    put(out, "sdk", event.sdk);
    if (!event.fingerprint.empty()) out["fingerprint"] = event.fingerprint;
    return out;
}

Envelope Envelope::from_event(const Event& event, const std::vector<Attachment>& attachments, const Json& sdk) {
    Envelope envelope;
    envelope.event_id = event.event_id;
    if (event.event_id) envelope.header["event_id"] = event.event_id->simple();
    if (!sdk.is_null()) envelope.header["sdk"] = sdk;

    EnvelopeItem item;
    item.payload = util::to_compact(to_json(event));
    item.header = Json{{"type", "event"}, {"length", item.payload.size()}};
    envelope.items.push_back(std::move(item));

    for (const Attachment& a : attachments) {
        EnvelopeItem part;
        part.payload = a.bytes;
        part.header = Json{{"type", "attachment"},
                           {"length", a.bytes.size()},
                           {"filename", a.filename},
                           {"attachment_type", a.attachment_type}};
        if (a.content_type) part.header["content_type"] = *a.content_type;
        envelope.items.push_back(std::move(part));
    }
    return envelope;
}

std::string Envelope::serialize() const {
    std::string out = util::to_compact(header);
    out += '\n';
    for (const EnvelopeItem& item : items) {
        out += util::to_compact(item.header);
        out += '\n';
        out += item.payload;
        out += '\n';
    }
    return out;
}

util::Result<Envelope> parse_envelope(std::string_view bytes) {
    auto next_line = [&bytes]() {
        const std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        return line;
    };
    auto header = util::parse_strict(next_line());
    if (!header || !header->is_object()) return util::Error("envelope header is not a JSON object");
    Envelope envelope;
    envelope.header = std::move(*header);
    if (const Json* id = util::find_member(envelope.header, "event_id"); id != nullptr && id->is_string()) {
        envelope.event_id = Uuid::parse(id->get<std::string>());
    }
    while (!bytes.empty()) {
        auto item_header = util::parse_strict(next_line());
        if (!item_header || !item_header->is_object()) {
            return util::Error(fmt::format("item {} header is not a JSON object", envelope.items.size()));
        }
        EnvelopeItem item;
        item.header = std::move(*item_header);
        if (const Json* length = util::find_member(item.header, "length")) {
            if (!length->is_number_unsigned() || length->get<std::uint64_t>() > bytes.size()) {
                return util::Error(fmt::format("item {} length does not fit the envelope", envelope.items.size()));
            }
            const auto size = length->get<std::size_t>();
            item.payload = std::string(bytes.substr(0, size));
            bytes.remove_prefix(size);
            if (!bytes.empty()) {
                if (bytes.front() != '\n') {
                    return util::Error(
                        fmt::format("item {} payload is not followed by a line feed", envelope.items.size()));
                }
                bytes.remove_prefix(1);
            }
        } else {
            item.payload = std::string(next_line());
        }
        envelope.items.push_back(std::move(item));
    }
    return envelope;
}

}  // namespace corvane::crashes
