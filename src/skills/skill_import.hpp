#pragma once

// Bringing existing Markdown skills into the skills folder: a skill already in the folder is
// accepted where it is, a SKILL.md outside it arrives as a new private package with its
// documents, any other Markdown file as one new top-level file. A batch stops at its first
// failure and removes what it made.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "base/file_handle.hpp"

namespace tavrin_vazi_lib::skills {

/// Imports `paths` in order into the canonical skills folder `folder`; answers, per path,
/// the skill file that now stands for it.
std::expected<std::vector<std::string>, std::string> import_local_skill_sources_at(const std::filesystem::path& folder,
    const std::vector<std::string>& paths);

/// Fills the new package folder from the folder of `source` (a SKILL.md of `size` bytes):
/// its visible documents, the SKILL.md itself as `target`, and every link checked.
std::expected<void, std::string> copy_import_package(const std::filesystem::path& source, std::uint64_t size,
    const std::filesystem::path& package, const std::filesystem::path& target);

/// Gives the new open file `file` the source's permission bits and writes `text` into it;
/// the file is closed in every outcome.
std::expected<void, std::string> write_import_file(FileHandle file, const struct ::stat& source_status,
    const std::filesystem::path& path, std::string_view text, const std::filesystem::path& source);

}
