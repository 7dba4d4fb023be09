#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_handle.hpp"

namespace tavrin_vazi_lib::skills {

/// The canonical path of a skill the scan of `folder` detects at `path`, or why not.
std::expected<std::filesystem::path, std::string> locate_local_skill_source(const std::filesystem::path& folder,
    const std::filesystem::path& path);

/// The whole text of a detected skill.
std::expected<std::string, std::string> read_local_skill_source(const std::filesystem::path& folder,
    const std::filesystem::path& path);

/// Saves `content` over a detected skill that still holds exactly `original`. The new text
/// is written to a temporary file beside it and renamed over it, so a failure leaves the
/// old text whole.
std::expected<void, std::string> update_local_skill_source(const std::filesystem::path& folder,
    const std::filesystem::path& path, std::string_view content, std::string_view original);

/// Removes a detected skill's file (only that file).
std::expected<void, std::string> delete_local_skill_source(const std::filesystem::path& folder,
    const std::filesystem::path& path);

/// A new file of the folder, created exclusively (private) under `file_name` or its first
/// free numbered variant, open for writing.
struct NewSkillFile {
    std::filesystem::path path;
    FileHandle file;
};
std::expected<NewSkillFile, std::string> create_import_file(const std::filesystem::path& folder, std::string_view file_name);

/// Writes a new top-level skill "# {name}\n\n{instructions}\n" and answers its path.
std::expected<std::filesystem::path, std::string> create_local_skill(const std::filesystem::path& folder,
    std::string_view name, std::string_view instructions);

}
