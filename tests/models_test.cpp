/*
 * Tests the model catalogue and the functions that decide whether a model is on disk, whether a
 * checked file is damaged, what status rows list, and what deleting removes. Each test builds its
 * own scratch folder and places sparse files there, because presence is judged by byte size
 * against the catalogue size. For parakeet, that means the main file plus every companion file. A
 * checksum record written by remember_check lets the presence tests reach Damaged without reading
 * any file contents.
 */
#include "models.h"

#include "fakes/scratch_dir.h"
#include "util/json.h"
#include "util/text.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <set>

using corvane::models::ModelKind;
using corvane::models::ModelSpec;
using corvane::testing::ScratchDir;
namespace models = corvane::models;
namespace fs = std::filesystem;

namespace {

// A sparse file of the given size: presence is decided by size alone.
void place(const fs::path& models_dir, std::string_view file, std::uint64_t size) {
    // A file name may include a subfolder, such as the parakeet companions under "parakeet/", so
    // the parent folders are created first.
    const auto path = models_dir / file;
    fs::create_directories(path.parent_path());
    // The temporary stream creates or empties the file and is closed at the end of the statement;
    // resize_file then sets its length without writing any data.
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    fs::resize_file(path, size);
}

// Places a catalogue entry at exactly its catalogue size, which is what file_present counts as
// present.
void place(const fs::path& models_dir, const ModelSpec& spec) { place(models_dir, spec.file, spec.size); }

// Parakeet counts as present only when its main file and each companion are all in place, so this
// places every one of them at its catalogue size.
void place_parakeet(const fs::path& models_dir) {
    place(models_dir, *models::spec(models::PARAKEET_ID));
    for (const auto& companion : models::PARAKEET_COMPANIONS) place(models_dir, companion);
}

TEST(Catalogue, EntriesAreWellFormed) {
    const std::vector<std::string_view> ids = {"tiny",
                                               "base",
                                               "small",
                                               "medium",
                                               "large-v3-turbo",
                                               "qwen2.5-7b-instruct-q4_k_m",
                                               "llama-3.2-3b-instruct-q4_k_m",
                                               "parakeet-tdt-0.6b-v2-int8"};
    // The catalogue must hold exactly these eight entries in this order; statuses returns its rows
    // in the same order.
    ASSERT_EQ(models::MODEL_CATALOG.size(), ids.size());
    std::set<std::string_view> files;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const ModelSpec& s = models::MODEL_CATALOG[i];
        EXPECT_EQ(s.id, ids[i]);
        EXPECT_GT(s.size, 0u) << s.id;
        // An empty digest is allowed for entries without a published one; any other digest must be
        // 64 characters, the hex form of a SHA-256.
        EXPECT_TRUE(s.sha256.empty() || s.sha256.size() == 64) << s.id;
        // The download path must end with the local file's name, so a local name with a folder is
        // compared by its last part only.
        EXPECT_TRUE(s.path.ends_with(fs::path(std::string(s.file)).filename().string())) << s.id;
        EXPECT_NE(s.path.find("/resolve/main/"), std::string_view::npos) << s.id;
        files.insert(s.file);
    }
    for (const ModelSpec& s : models::PARAKEET_COMPANIONS) {
        EXPECT_EQ(s.kind, ModelKind::Parakeet);
        EXPECT_TRUE(s.license_note.empty());
        EXPECT_TRUE(s.file.starts_with("parakeet/"));
        files.insert(s.file);
    }
    // The set drops duplicate names, so reaching 11 across the catalogue and the companions checks
    // that no two entries share a local file.
    EXPECT_EQ(files.size(), 11u) << "every entry has its own local file";
    EXPECT_EQ(models::spec("tiny")->size, 77691713u);
    EXPECT_EQ(models::spec("large-v3-turbo")->sha256,
              "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69");
    EXPECT_EQ(models::PARAKEET_COMPANIONS[2].size, 9384u);
}

// Lookup is by exact string: a different letter case, a trailing space or an empty id finds
// nothing, and companion names are not catalogue ids.
TEST(Catalogue, SpecFindsCatalogueIdsExactly) {
    EXPECT_NE(models::spec("tiny"), nullptr);
    EXPECT_NE(models::spec("parakeet-tdt-0.6b-v2-int8"), nullptr);
    for (std::string_view id : {"Tiny", "tiny ", "", "parakeet-decoder", "parakeet-joiner", "parakeet-tokens"}) {
        EXPECT_EQ(models::spec(id), nullptr) << id;
    }
}

// With no checksum record, size alone decides presence: one byte short or one byte over both count
// as absent.
TEST(Presence, ExactCatalogueSizeOnly) {
    ScratchDir dir;
    const ModelSpec& tiny = *models::spec("tiny");
    EXPECT_FALSE(models::file_present(dir.path(), tiny));
    place(dir.path(), tiny.file, tiny.size - 1);
    EXPECT_FALSE(models::file_present(dir.path(), tiny));
    place(dir.path(), tiny.file, tiny.size + 1);
    EXPECT_FALSE(models::file_present(dir.path(), tiny));
    place(dir.path(), tiny.file, tiny.size);
    EXPECT_TRUE(models::file_present(dir.path(), tiny));

    // An entry whose size is 0 accepts a file of any length, here 3 bytes.
    const ModelSpec any_size{"x", "x", "a/b/resolve/main/x.bin", "x.bin", "", "", 0, ModelKind::Whisper};
    place(dir.path(), "x.bin", 3);
    EXPECT_TRUE(models::file_present(dir.path(), any_size));
}

// Presence looks through the link to its target's size, so a link whose target was removed counts
// as missing.
TEST(Presence, FollowsSymbolicLinks) {
    ScratchDir dir;
    const ModelSpec& base = *models::spec("base");
    place(dir / "elsewhere", base);
    fs::create_symlink(dir / "elsewhere" / base.file, dir / base.file);
    EXPECT_TRUE(models::file_present(dir.path(), base));
    fs::remove(dir / "elsewhere" / base.file);
    EXPECT_FALSE(models::file_present(dir.path(), base)) << "a dangling link is absent";
}

// file_present looks only at the main file, while model_present also needs the companions;
// removing tokens.txt makes the model absent again.
TEST(Presence, ParakeetNeedsAllFourFiles) {
    ScratchDir dir;
    const ModelSpec& parakeet = *models::spec(models::PARAKEET_ID);
    place(dir.path(), parakeet);
    EXPECT_TRUE(models::file_present(dir.path(), parakeet));
    EXPECT_FALSE(models::model_present(dir.path(), parakeet));
    place_parakeet(dir.path());
    EXPECT_TRUE(models::model_present(dir.path(), parakeet));
    fs::remove(dir / "parakeet" / "tokens.txt");
    EXPECT_FALSE(models::model_present(dir.path(), parakeet));
}

// There is one row per catalogue entry, whatever is on disk.
TEST(Statuses, EightRowsInCatalogueOrder) {
    ScratchDir dir;
    place(dir.path(), *models::spec("small"));
    // A base file one byte short and an uncatalogued stray.bin must not mark any row downloaded,
    // so only small and parakeet should be downloaded.
    place(dir.path(), "ggml-base.bin", models::spec("base")->size - 1);
    place_parakeet(dir.path());
    place(dir.path(), "stray.bin", 10);

    const auto rows = models::statuses(dir.path());
    ASSERT_EQ(rows.size(), 8u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ModelSpec& s = models::MODEL_CATALOG[i];
        EXPECT_EQ(rows[i].id, s.id);
        EXPECT_EQ(rows[i].kind, s.kind);
        EXPECT_EQ(rows[i].display_name, s.label);
        EXPECT_EQ(rows[i].size_bytes, s.size);
        EXPECT_EQ(rows[i].license_note, s.license_note);
        const bool expected = s.id == "small" || s.id == models::PARAKEET_ID;
        EXPECT_EQ(rows[i].downloaded, expected) << s.id;
    }
    // A models folder that does not exist still gives all eight rows rather than none.
    EXPECT_EQ(models::statuses(dir / "missing").size(), 8u);
}

// The compact JSON is compared as one string, so it pins both the key order and the lowercase kind
// names; damaged is false because no file exists.
TEST(Statuses, JsonFormInKeyOrder) {
    const auto row = models::model_status_row("/nonexistent", *models::spec("qwen2.5-7b-instruct-q4_k_m"));
    EXPECT_EQ(
        corvane::util::to_compact(row.to_json()),
        R"j({"id":"qwen2.5-7b-instruct-q4_k_m","kind":"llm","display_name":"Qwen2.5 7B Instruct Q4_K_M (4.7 GB — Tier A cleanup)",)j"
        R"j("size_bytes":4683074240,"downloaded":false,"license_note":"Qwen2.5 (Apache-2.0)","damaged":false})j");
    EXPECT_EQ(models::to_string(ModelKind::Whisper), "whisper");
    EXPECT_EQ(models::to_string(ModelKind::Parakeet), "parakeet");
}

// The record a check leaves for a file as it is now (see models_checksums.cpp).
void remember_check(const fs::path& dir, const ModelSpec& spec, std::string_view digest) {
    // The record names the file by its current size and nanosecond modification time, so any later
    // change to either makes the record no longer apply.
    struct stat status {};
    ASSERT_EQ(::stat((dir / spec.file).c_str(), &status), 0);
    // Seconds times 1e9 plus the nanosecond part give one 64-bit count; for example, 2 s and 5 ns
    // become 2000000005.
    const std::int64_t modified =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    // Each call overwrites the whole checksums file with a single entry; the doubled braces in the
    // format string are literal braces in the JSON.
    std::ofstream(dir / models::CHECKSUMS_FILE)
        << fmt::format(R"({{"{}": {{"size": {}, "modified_ns": {}, "sha256": "{}"}}}})", spec.file,
                       static_cast<std::uint64_t>(status.st_size), modified, digest);
}

// Damaged comes only from a record that still matches the file's size and time and holds a digest
// different from the catalogue's.
TEST(Presence, AFileTheCheckRefusedIsDamagedUntilItChanges) {
    ScratchDir dir;
    const ModelSpec& tiny = *models::spec("tiny");
    EXPECT_EQ(models::presence(dir.path(), tiny), models::Presence::Missing);
    place(dir.path(), tiny);
    EXPECT_EQ(models::presence(dir.path(), tiny), models::Presence::Present) << "not read yet: nothing is known";

    // Sixty-four zeros do not match tiny's published digest, so the file becomes Damaged while its
    // row still reports it as downloaded.
    remember_check(dir.path(), tiny, std::string(64, '0'));
    EXPECT_EQ(models::presence(dir.path(), tiny), models::Presence::Damaged);
    const auto row = models::model_status_row(dir.path(), tiny);
    EXPECT_TRUE(row.downloaded);
    EXPECT_TRUE(row.damaged);
    EXPECT_EQ(corvane::util::to_compact(row.to_json()["damaged"]), "true");

    // Upper-casing the catalogue digest checks that digests are compared without regard to letter
    // case.
    remember_check(dir.path(), tiny, corvane::util::to_upper(tiny.sha256));
    EXPECT_EQ(models::presence(dir.path(), tiny), models::Presence::Present) << "a matching digest, any letter case";

    remember_check(dir.path(), tiny, std::string(64, '0'));
    // Moving the modification time 5 seconds forward leaves the record describing an older file,
    // so its mismatching digest is ignored.
    fs::last_write_time(dir / tiny.file, fs::last_write_time(dir / tiny.file) + std::chrono::seconds(5));
    EXPECT_EQ(models::presence(dir.path(), tiny), models::Presence::Present) << "a changed file is not known damaged";

    // Entries without a published digest are never known damaged.
    const ModelSpec& qwen = *models::spec("qwen2.5-7b-instruct-q4_k_m");
    place(dir.path(), qwen);
    remember_check(dir.path(), qwen, std::string(64, '0'));
    EXPECT_EQ(models::presence(dir.path(), qwen), models::Presence::Present);
}

// Deleting a model removes only its finished files; the .part files and the other models stay.
TEST(Delete, RemovesTheModelAndLeavesOthersAlone) {
    ScratchDir dir;
    const ModelSpec& base = *models::spec("base");
    place(dir.path(), base);
    place(dir.path(), "ggml-base.bin.part", 10);
    place(dir.path(), *models::spec("tiny"));
    place_parakeet(dir.path());
    place(dir.path(), "parakeet/encoder.onnx.part", 5);

    ASSERT_TRUE(models::delete_model(dir.path(), "base"));
    EXPECT_FALSE(fs::exists(dir / "ggml-base.bin"));
    EXPECT_TRUE(fs::exists(dir / "ggml-base.bin.part")) << "an unfinished download stays";
    EXPECT_TRUE(fs::exists(dir / "ggml-tiny.bin"));
    // Deleting a model that is already gone is still success, so repeated deletes never fail.
    EXPECT_TRUE(models::delete_model(dir.path(), "base")) << "deleting what is not there succeeds";

    // Deleting parakeet removes the whole parakeet folder, including the unfinished
    // encoder.onnx.part inside it.
    ASSERT_TRUE(models::delete_model(dir.path(), models::PARAKEET_ID));
    EXPECT_FALSE(fs::exists(dir / "parakeet"));
    EXPECT_TRUE(models::delete_model(dir.path(), models::PARAKEET_ID));
}

// Ids are matched exactly as spec matches them; the error's outer message names the id it was
// given.
TEST(Delete, UnknownIdsAndRemovalErrors) {
    ScratchDir dir;
    for (std::string_view id : {"parakeet-decoder", "Tiny", "nope"}) {
        auto r = models::delete_model(dir.path(), id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().outer(), fmt::format("unknown model {}", id));
    }
    fs::create_directories(dir / "ggml-medium.bin" / "not-empty");  // a folder where the file should be
    // A non-empty folder at the file's place cannot be removed, so the delete fails here, unlike
    // the success it gives when nothing is there.
    auto r = models::delete_model(dir.path(), "medium");
    EXPECT_FALSE(r);
}

}  // namespace
