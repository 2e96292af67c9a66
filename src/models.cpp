/*
 * Reports the catalogue's models as they stand in the models folder and removes them. presence
 * combines model_present, which checks that each file exists with its catalogue size (for Parakeet
 * the encoder and all three companions), with known_damaged, which consults only remembered checks
 * and reads no model file. model_status_row turns that into one ModelStatus, and statuses builds
 * one row per catalogue entry. delete_model looks the id up with spec and removes either the
 * single file or the whole Parakeet folder.
 */
#include "models.h"

#include "util/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace corvane::models {

// Any value other than Llm or Parakeet, Whisper included, falls through to "whisper".
std::string_view to_string(ModelKind kind) {
    switch (kind) {
        case ModelKind::Llm:
            return "llm";
        case ModelKind::Parakeet:
            return "parakeet";
        case ModelKind::Whisper:
            break;
    }
    return "whisper";
}

const ModelSpec* spec(std::string_view id) {
    // Linear search of MODEL_CATALOG only, so the Parakeet companion ids are never found here.
    auto it = std::find_if(MODEL_CATALOG.begin(), MODEL_CATALOG.end(), [&](const ModelSpec& s) { return s.id == id; });
    return it == MODEL_CATALOG.end() ? nullptr : &*it;
}

bool file_present(const std::filesystem::path& models_dir, const ModelSpec& spec) {
    std::error_code ec;
    const auto path = models_dir / spec.file;
    // A filesystem error sets ec and makes is_regular_file false, so it counts as absent.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return false;
    // With a catalogue size of 9384, a file of 9000 bytes is reported as not present.
    return spec.size == 0 || size == spec.size;
}

bool model_present(const std::filesystem::path& models_dir, const ModelSpec& spec) {
    if (spec.id != PARAKEET_ID) return file_present(models_dir, spec);
    if (!file_present(models_dir, spec)) return false;
    return std::all_of(PARAKEET_COMPANIONS.begin(), PARAKEET_COMPANIONS.end(),
                       [&](const ModelSpec& companion) { return file_present(models_dir, companion); });
}

Presence presence(const std::filesystem::path& models_dir, const ModelSpec& spec) {
    // Damage is looked up only for models that are on disk, so a missing model is never reported
    // damaged.
    if (!model_present(models_dir, spec)) return Presence::Missing;
    return known_damaged(models_dir, spec) ? Presence::Damaged : Presence::Present;
}

util::Json ModelStatus::to_json() const {
    util::Json out = util::Json::object();
    out["id"] = id;
    out["kind"] = to_string(kind);
    out["display_name"] = display_name;
    out["size_bytes"] = size_bytes;
    out["downloaded"] = downloaded;
    out["license_note"] = license_note;
    out["damaged"] = damaged;
    return out;
}

ModelStatus model_status_row(const std::filesystem::path& models_dir, const ModelSpec& spec) {
    const Presence on_disk = presence(models_dir, spec);
    // downloaded is true for both Present and Damaged; damaged then tells the two apart.
    return ModelStatus{std::string(spec.id),         spec.kind,
                       std::string(spec.label),      spec.size,
                       on_disk != Presence::Missing, std::string(spec.license_note),
                       on_disk == Presence::Damaged};
}

std::vector<ModelStatus> statuses(const std::filesystem::path& models_dir) {
    std::vector<ModelStatus> rows;
    rows.reserve(MODEL_CATALOG.size());
    for (const auto& entry : MODEL_CATALOG) rows.push_back(model_status_row(models_dir, entry));
    return rows;
}

util::Result<void> delete_model(const std::filesystem::path& models_dir, std::string_view id) {
    const ModelSpec* entry = spec(id);
    if (entry == nullptr) return util::Error(fmt::format("unknown model {}", id));

    const bool whole_folder = entry->id == PARAKEET_ID;
    // For Parakeet the target is its folder, which also takes the companions and any partial files
    // kept inside it.
    const auto target = whole_folder ? models_dir / PARAKEET_DIR : models_dir / entry->file;
    std::error_code ec;
    // A target that does not exist, or whose existence cannot be checked, counts as already
    // deleted.
    if (!std::filesystem::exists(target, ec)) return util::ok();
    if (whole_folder) {
        std::filesystem::remove_all(target, ec);
    } else {
        std::filesystem::remove(target, ec);
    }
    if (ec) return util::Error(ec.message());
    return util::ok();
}

}  // namespace corvane::models
