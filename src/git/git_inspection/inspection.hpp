#pragma once

// The read-only inspection of a project's repository that the Changes, History and diff
// views share: one kind of Git run with fixed options, the repository root, the status list
// and the changes summary. Everything here blocks: call it on a blocking worker thread.
// Inspection never takes the repository lock and tells Git not to take optional locks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/git_workspace/bounded_git.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::git_inspection {

/// The most rows of the Changes list one answer carries when the page names no limit.
inline constexpr std::size_t default_changes_limit = 500;

/// One row of the Changes list.
struct ProjectChangeRow {
    /// Repository-relative, "/" between folders, exactly the bytes Git printed (not
    /// necessarily UTF-8); for a rename or copy the new path.
    std::string path;
    /// "staged", "unstaged" or "untracked".
    std::string area;
    /// Git's letter for that area, "U" for an unmerged path, "?" for an untracked file.
    std::string status;
    /// The source of a rename or copy.
    std::optional<std::string> original_path;
};

/// The Changes list of one repository.
struct ProjectChanges {
    std::string root_path;
    std::vector<ProjectChangeRow> rows;
    /// Counted over every row read, before the limit cut the list.
    std::uint64_t staged_files = 0;
    std::uint64_t unstaged_files = 0;
    std::uint64_t untracked_files = 0;
    /// Distinct paths over every row read.
    std::uint64_t changed_files = 0;
    /// Rows were cut by the limit, or the status output went past its cap.
    bool truncated = false;
};

/// {rootPath, rows [{path, originalPath, area, status, pathBytes, originalPathBytes}],
/// stagedFiles, unstagedFiles, untrackedFiles, changedFiles, truncated}, in that order. The
/// paths are written in their readable form, their exact bytes in Base64 beside them.
nlohmann::ordered_json to_json(const ProjectChanges& changes);

/// A successful inspection run's output.
struct InspectionOutput {
    std::string stdout;
    std::string stderr;
    /// Either stream produced more than the run's cap; what was kept is its beginning.
    bool truncated = false;
};

/// One inspection run: Git with literal pathspecs and no file-system monitor, on top of the
/// budget's read options, keeping at most the smaller of the budget's cap and `cap`.
std::expected<git_workspace::GitRunOutput, std::string> inspection_git(const project_git::GitReadBudget& budget,
    const std::filesystem::path& folder, const std::vector<std::string>& arguments, std::size_t cap);

/// The same run, a failing Git turned into its trimmed error text (or "Could not inspect
/// Git repository"). Output past the cap is not an error here.
std::expected<InspectionOutput, std::string> inspection_output(const project_git::GitReadBudget& budget,
    const std::filesystem::path& folder, const std::vector<std::string>& arguments, std::size_t cap);

/// The canonical top folder of the repository holding `folder`, as text.
std::expected<std::string, std::string> repository_root(
    const project_git::GitReadBudget& budget, const std::filesystem::path& folder);

/// A filename field of the status list: its bytes, when they form a literal
/// repository-relative path.
std::expected<std::string, std::string> status_path(std::string_view bytes);

/// Parses `git status --porcelain=v1 -z` output. With `cut`, the bytes are only the
/// beginning of a longer output: an unfinished last entry is dropped, not refused.
std::expected<std::vector<ProjectChangeRow>, std::string> parse_status(std::string_view bytes, bool cut);

/// The rows of the status list and whether its output went past the cap.
struct StatusRead {
    std::vector<ProjectChangeRow> rows;
    bool truncated = false;
};

/// Runs the status list in `root` (cap 2 MiB) and parses it.
std::expected<StatusRead, std::string> read_status(const project_git::GitReadBudget& budget,
    const std::filesystem::path& root);

/// Counts all `rows`, then keeps the first `limit` of them.
ProjectChanges summarize_changes(std::string_view root, std::vector<ProjectChangeRow> rows, bool cut,
    std::size_t limit);

/// The job of `git_project_changes`: the Changes list of the repository holding `folder`.
std::expected<ProjectChanges, std::string> changes_sync(const std::filesystem::path& folder, std::uint64_t limit);

/// The Changes list from a complete status output someone else ran in `root` (at most 500
/// rows). Runs no Git.
std::expected<ProjectChanges, std::string> changes_from_status(std::string_view root, std::string_view status);

}
