#pragma once

// The whole-project diff and the diff of one row of the Changes list, an untracked file's
// content included. Blocking: call these on a blocking worker thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::git_inspection {

/// The most bytes of Git output one diff run keeps, and of a file's content.
inline constexpr std::size_t diff_preview_limit = 524'288;

/// The untracked paths the project diff lists at most.
inline constexpr std::size_t untracked_paths_limit = 500;

/// Every change of the working tree against the last commit, and the untracked files.
struct ProjectDiff {
    std::string text;
    /// "HEAD", or "the empty repository" before the first commit.
    std::string baseline;
    std::vector<std::string> untracked_paths;
    bool untracked_truncated = false;
    bool truncated = false;
};

/// One file's diff in one area, or an untracked file's content.
struct FileDiff {
    std::string path;
    std::string area;
    std::string text;
    bool binary = false;
    bool truncated = false;
};

/// {text, source, baseline, untrackedPaths, untrackedTruncated, truncated}, in that order;
/// paths in their readable form.
nlohmann::ordered_json to_json(const ProjectDiff& diff);

/// {path, area, text, binary, truncated}, in that order; the path in its readable form.
nlohmann::ordered_json to_json(const FileDiff& diff);

/// Whether a diff text declares a binary file: a line beginning "Binary files " or a line
/// "GIT binary patch".
bool diff_reports_binary(std::string_view text);

/// The job of `git_project_diff`.
std::expected<ProjectDiff, std::string> project_diff_sync(const std::filesystem::path& folder);

/// The job of `git_project_file_diff`: `path` (the file's bytes) as it stands in the `area`
/// group of Changes.
std::expected<FileDiff, std::string> file_diff_sync(const std::filesystem::path& folder, const std::string& path,
    const std::string& area);

}
