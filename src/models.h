#pragma once

#include "util/json_fwd.h"
#include "util/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The catalogue of downloadable model files, their presence in the models folder, deletion,
// and resumable, checksum-verified downloads.
namespace corvane::models {

enum class ModelKind : std::uint8_t { Whisper = 0, Llm = 1, Parakeet = 2 };

std::string_view to_string(ModelKind kind);

struct ModelSpec {
    std::string_view id;
    std::string_view label;
    std::string_view path;  // download path below the model host's base URL
    std::string_view file;  // local file below the models folder
    std::string_view sha256;
    std::string_view license_note;
    std::uint64_t size;
    ModelKind kind;
};

inline constexpr std::string_view PARAKEET_ID = "parakeet-tdt-0.6b-v2-int8";
inline constexpr std::string_view PARAKEET_DIR = "parakeet";

inline constexpr std::array<ModelSpec, 8> MODEL_CATALOG{{
    {"tiny", "Whisper tiny (75 MB, fastest, lowest accuracy)", "ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin",
     "ggml-tiny.bin", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", "Whisper (MIT)", 77691713,
     ModelKind::Whisper},
    {"base", "Whisper base (142 MB, fast)", "ggerganov/whisper.cpp/resolve/main/ggml-base.bin", "ggml-base.bin",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", "Whisper (MIT)", 147951465,
     ModelKind::Whisper},
    {"small", "Whisper small (466 MB, balanced)", "ggerganov/whisper.cpp/resolve/main/ggml-small.bin", "ggml-small.bin",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", "Whisper (MIT)", 487601967,
     ModelKind::Whisper},
    {"medium", "Whisper medium (1.5 GB, accurate)", "ggerganov/whisper.cpp/resolve/main/ggml-medium.bin",
     "ggml-medium.bin", "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208", "Whisper (MIT)", 1533763059,
     ModelKind::Whisper},
    {"large-v3-turbo", "Whisper large-v3-turbo (1.6 GB, best multilingual — default)",
     "ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin",
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", "Whisper (MIT)", 1624555275,
     ModelKind::Whisper},
    {"qwen2.5-7b-instruct-q4_k_m", "Qwen2.5 7B Instruct Q4_K_M (4.7 GB — Tier A cleanup)",
     "bartowski/Qwen2.5-7B-Instruct-GGUF/resolve/main/Qwen2.5-7B-Instruct-Q4_K_M.gguf",
     "Qwen2.5-7B-Instruct-Q4_K_M.gguf", "", "Qwen2.5 (Apache-2.0)", 4683074240, ModelKind::Llm},
    {"llama-3.2-3b-instruct-q4_k_m", "Llama 3.2 3B Instruct Q4_K_M (2.0 GB — Tier B cleanup)",
     "bartowski/Llama-3.2-3B-Instruct-GGUF/resolve/main/Llama-3.2-3B-Instruct-Q4_K_M.gguf",
     "Llama-3.2-3B-Instruct-Q4_K_M.gguf", "", "Llama 3.2 Community License (© Meta)", 2019377696, ModelKind::Llm},
    {PARAKEET_ID, "NVIDIA Parakeet TDT 0.6B v2 int8 (661 MB, English-fast)",
     "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/resolve/main/encoder.int8.onnx",
     "parakeet/encoder.int8.onnx", "", "NVIDIA Parakeet (CC-BY-4.0 — attribution in About)", 652184296,
     ModelKind::Parakeet},
}};

// The other three files of the Parakeet model, fetched before its encoder; never listed on their own.
inline constexpr std::array<ModelSpec, 3> PARAKEET_COMPANIONS{{
    {"parakeet-decoder", "Parakeet decoder",
     "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/resolve/main/decoder.int8.onnx",
     "parakeet/decoder.int8.onnx", "", "", 7257753, ModelKind::Parakeet},
    {"parakeet-joiner", "Parakeet joiner",
     "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/resolve/main/joiner.int8.onnx", "parakeet/joiner.int8.onnx",
     "", "", 1739080, ModelKind::Parakeet},
    {"parakeet-tokens", "Parakeet tokens",
     "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/resolve/main/tokens.txt", "parakeet/tokens.txt", "", "",
     9384, ModelKind::Parakeet},
}};

// The catalogue entry with exactly this id (companions are not found), or nullptr.
const ModelSpec* spec(std::string_view id);

// True when the entry's file exists (following links) with the catalogue size (any size when 0).
bool file_present(const std::filesystem::path& models_dir, const ModelSpec& spec);
// The presence of a whole model: for Parakeet its encoder and all three companions.
bool model_present(const std::filesystem::path& models_dir, const ModelSpec& spec);

// A model on disk as a person needs to know it: not there, there, or there but known to be
// damaged (a check against the catalogue's digest refused the file as it is now).
enum class Presence : std::uint8_t { Missing, Present, Damaged };

// The presence of a whole model. A file is known to be damaged only once a check has read it:
// this reads no model file, only the checks remembered in the models folder.
Presence presence(const std::filesystem::path& models_dir, const ModelSpec& spec);

struct ModelStatus {
    std::string id;
    ModelKind kind;
    std::string display_name;
    std::uint64_t size_bytes;
    bool downloaded;
    std::string license_note;
    // Downloaded, but its file failed the check against the catalogue's digest.
    bool damaged = false;

    bool operator==(const ModelStatus&) const = default;
    util::Json to_json() const;
};

ModelStatus model_status_row(const std::filesystem::path& models_dir, const ModelSpec& spec);
// One row per catalogue entry, in catalogue order.
std::vector<ModelStatus> statuses(const std::filesystem::path& models_dir);

// Removes a model's file (for Parakeet its whole folder). A model that is not on disk deletes
// successfully; an unknown id gives "unknown model {id}".
util::Result<void> delete_model(const std::filesystem::path& models_dir, std::string_view id);

// ---- checksums before loading ----------------------------------------------------------------

// The digests already found for the files of the models folder, kept in this file there with
// the size and modification time each file had when it was read.
inline constexpr std::string_view CHECKSUMS_FILE = "checksums.json";

// True when a digest remembered for the entry's file as it is now differs from the catalogue's.
// Reads only the remembered checks, never the model file, and waits for no running check.
bool known_damaged(const std::filesystem::path& models_dir, const ModelSpec& spec);

// Compares the entry's file with the catalogue's digest (an entry without one passes). The file
// is read only when no digest is remembered for it at its current size and modification time;
// the digest found is remembered. Errors: the file cannot be read, or "model {id} is damaged: …"
// with what to do. Thread-safe.
util::Result<void> verify_once(const std::filesystem::path& models_dir, const ModelSpec& spec);

// verify_once with the reader of a file's digest given (`sha256_hex` in production).
using FileHasher = std::function<util::Result<std::string>(const std::filesystem::path&)>;
util::Result<void> verify_once_with(const std::filesystem::path& models_dir, const ModelSpec& spec,
                                    const FileHasher& hash);

// Remembers `digest` for the entry's file as it is now (a download whose digest was checked).
void remember_digest(const std::filesystem::path& models_dir, const ModelSpec& spec, std::string_view digest);

// ---- download ---------------------------------------------------------------------------------

// Called after every chunk written: (bytes on disk so far, expected total).
using Progress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

struct DownloadOptions {
    // Bounds the wait for the response head and, separately, every wait for body data.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

inline constexpr std::size_t DOWNLOAD_CHUNK = 1 << 20;

// Downloads one entry's file into the models folder, resuming a partial file with a byte range,
// checks size and digest, and only then renames it to its final name. Returns the final path.
util::Result<std::filesystem::path> download(std::string_view base_url, const std::filesystem::path& models_dir,
                                             const ModelSpec& spec, const Progress& progress,
                                             const DownloadOptions& options = {});

// A failed download in one sentence a user can act on, by its cause: the host could not be
// reached, it refused, the transfer broke off, the file arrived damaged, the disk is full. The
// error itself, with the address and the digests, is for the log.
std::string download_failure_in_words(const util::Error& error);

// The file's SHA-256 compared with `expected` (hex, any letter case); an empty `expected` always passes.
util::Result<void> verify_sha256(const std::filesystem::path& path, std::string_view expected);

// The digest of a file as 64 lowercase hex characters.
util::Result<std::string> sha256_hex(const std::filesystem::path& path);

std::filesystem::path partial_path(const std::filesystem::path& final_path);
std::string download_url(std::string_view base_url, std::string_view path);

}  // namespace corvane::models
