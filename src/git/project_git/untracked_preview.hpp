#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::git_inspection {

/// The most bytes of a file a preview holds.
inline constexpr std::size_t untracked_preview_limit = 524'288;

/// The beginning of a file, and whether the file held more.
struct UntrackedPreview {
    std::vector<std::uint8_t> bytes;
    bool truncated = false;
};

/// A repository-relative Git filename: 1 to 32,768 bytes, no NUL, and no segment that is
/// empty, "." or "..". Otherwise "Git filename must be a literal repository-relative path".
std::expected<void, std::string> validate_git_path(std::string_view path);

/// Opens `name` relative to the open folder `folder` with `flags` (close-on-exec added);
/// answers the descriptor or the error number.
std::expected<int, int> open_beneath(int folder, const std::string& name, int flags);

/// "Symbolic link target: {}\n" for the link `name` in the open folder; never follows it.
std::expected<UntrackedPreview, std::string> preview_symlink(int folder, const std::string& name);

/// At most the first 524,288 bytes of the file at `path` below the canonical folder
/// `root`, opened folder by folder without following any symbolic link. A link as the
/// last component answers the link text instead.
std::expected<UntrackedPreview, std::string> preview_untracked_file(const std::filesystem::path& root,
    std::string_view path);

}
