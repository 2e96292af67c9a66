// Checking model files against the catalogue's digests before they are loaded, each file once:
// the digest found is remembered in the models folder with the size and modification time the
// file had, so a later load reads the file again only when it has changed.
#include "models.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/format.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace corvane::models {
namespace {

constexpr std::string_view kTarget = "corvane_lib::models";

// The checks of two loading threads must not lose each other's record.
std::mutex& records_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

util::Result<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return util::Error(fmt::format("cannot read {}: {}", path.filename().string(), std::strerror(errno)));
    }
    return FileStamp{static_cast<std::uint64_t>(status.st_size),
                     static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// The remembered records; an unreadable or invalid file remembers nothing.
util::Json load_records(const std::filesystem::path& file) {
    auto bytes = util::read_file_if_present(file);
    if (!bytes || !bytes->has_value()) return util::Json::object();
    auto parsed = util::parse_strict(**bytes);
    if (!parsed || !parsed->is_object()) return util::Json::object();
    return std::move(parsed).value();
}

std::optional<std::string> remembered(const util::Json& records, const ModelSpec& spec, const FileStamp& stamp) {
    const auto it = records.find(std::string(spec.file));
    if (it == records.end() || !it->is_object()) return std::nullopt;
    auto size = util::get_u64(*it, "size");
    auto modified = util::get_i64(*it, "modified_ns");
    auto digest = util::get_string(*it, "sha256");
    if (!size || !modified || !digest || !*size || !*modified || !*digest) return std::nullopt;
    if (**size != stamp.size || **modified != stamp.modified_ns) return std::nullopt;
    return **digest;
}

void remember(const std::filesystem::path& models_dir, const ModelSpec& spec, const FileStamp& stamp,
              std::string_view digest) {
    const auto file = models_dir / CHECKSUMS_FILE;
    util::Json records = load_records(file);
    util::Json record = util::Json::object();
    record["size"] = stamp.size;
    record["modified_ns"] = stamp.modified_ns;
    record["sha256"] = util::to_lower(digest);
    records[std::string(spec.file)] = std::move(record);
    // Losing the record costs only a second reading of the file next time.
    if (auto written = util::write_atomic(file, util::to_pretty(records)); !written) {
        log::warn(kTarget, "cannot remember the checksum of {}: {}", spec.file, written.error().chain());
    }
}

}  // namespace

util::Result<void> verify_once(const std::filesystem::path& models_dir, const ModelSpec& spec) {
    return verify_once_with(models_dir, spec, sha256_hex);
}

util::Result<void> verify_once_with(const std::filesystem::path& models_dir, const ModelSpec& spec,
                                    const FileHasher& hash) {
    if (spec.sha256.empty()) return util::ok();
    const auto path = models_dir / spec.file;
    const FileStamp stamp = TRY(stamp_of(path));
    std::optional<std::string> digest;
    {
        std::lock_guard lock(records_mutex());
        digest = remembered(load_records(models_dir / CHECKSUMS_FILE), spec, stamp);
    }
    if (!digest) {
        // Read without the lock: a large model takes seconds, and other checks need not wait.
        const auto started = std::chrono::steady_clock::now();
        auto computed = hash(path);
        if (!computed) return util::Error(fmt::format("cannot check {}", spec.file), computed.error());
        log::info(kTarget, "{} checked against the catalogue's checksum in {}", spec.file,
                  util::format_duration(std::chrono::steady_clock::now() - started));
        // A file that changed while it was read may not be what was hashed: only the digest of
        // a file that stayed as it was is remembered.
        if (auto after = stamp_of(path); after && *after == stamp) {
            std::lock_guard lock(records_mutex());
            remember(models_dir, spec, stamp, *computed);
        }
        digest = std::move(computed).value();
    }
    if (!util::equals_ignoring_ascii_case(*digest, spec.sha256)) {
        return util::Error(
            fmt::format("model {} is damaged: {} does not match the catalogue's checksum — delete it "
                        "and download it again in Settings → Engines & Models",
                        spec.id, spec.file));
    }
    return util::ok();
}

bool known_damaged(const std::filesystem::path& models_dir, const ModelSpec& spec) {
    if (spec.sha256.empty()) return false;
    // Without the lock: the records file is only ever replaced whole, and a check that is
    // running may take seconds.
    auto stamp = stamp_of(models_dir / spec.file);
    if (!stamp) return false;
    const std::optional<std::string> digest = remembered(load_records(models_dir / CHECKSUMS_FILE), spec, *stamp);
    return digest && !util::equals_ignoring_ascii_case(*digest, spec.sha256);
}

void remember_digest(const std::filesystem::path& models_dir, const ModelSpec& spec, std::string_view digest) {
    std::lock_guard lock(records_mutex());
    auto stamp = stamp_of(models_dir / spec.file);
    if (!stamp) return;
    remember(models_dir, spec, *stamp, digest);
}

}  // namespace corvane::models
