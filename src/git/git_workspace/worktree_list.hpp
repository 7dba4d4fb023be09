#pragma once

// Git's list of a repository's worktrees, read under a read budget. Blocking: call it on a
// blocking worker.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// One worktree of Git's list.
struct WorktreeEntry {
    /// The folder as Git records it (invalid UTF-8 replaced); it may be gone.
    std::string path;
    /// The short name of the branch checked out there, when one is.
    std::optional<std::string> branch;
};

/// Every registered worktree of the repository at `root`, the main one included, in Git's
/// order.
std::expected<std::vector<WorktreeEntry>, std::string> worktree_list_with_read(
    const std::filesystem::path& root, const project_git::GitReadBudget& budget);

/// The same list reduced to the paths.
std::expected<std::vector<std::string>, std::string> worktree_paths_with_read(
    const std::filesystem::path& root, const project_git::GitReadBudget& budget);

/// Each branch checked out in a worktree, with that worktree's path; when two worktrees name
/// one branch, the later one in Git's order.
std::expected<std::map<std::string, std::string>, std::string> branch_worktree_paths(
    const std::filesystem::path& root, const project_git::GitReadBudget& budget);

}
