/*
 * Creates a uniquely named temporary folder with mkdtemp on construction and removes it
 * recursively on destruction, ignoring any error from the removal. Copying is deleted, so exactly
 * one object owns each folder's removal. Files are written as raw bytes at paths relative to the
 * folder, and `read` works on any path.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace corvane::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so the template string becomes the real folder
        // path; if it fails the test process aborts.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return root_ / relative; }

    // Writes the bytes to a file below the folder, creating its parents.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
        const auto target = root_ / relative;
        std::filesystem::create_directories(target.parent_path());
        // Binary mode keeps the bytes unchanged, and trunc replaces any earlier content of the
        // file.
        std::ofstream(target, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return target;
    }

    static std::optional<std::string> read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened yields nullopt, while an empty file yields an empty string.
        if (!in) return std::nullopt;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

private:
    std::filesystem::path root_;
};

}  // namespace corvane::testing
