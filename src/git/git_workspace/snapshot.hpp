#pragma once

// What the Git tab shows of one checkout: branch, HEAD, upstream counts, local branches with
// the worktrees that have them, the staged and changed files. Only reads, under one read
// budget, without the repository lock. Blocking: call it on a blocking worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/git_inspection/inspection.hpp"
#include "git/git_workspace/workspace_frame.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// One local branch of the snapshot.
struct GitWorkspaceBranch {
    std::string name;
    /// The snapshot's branch.
    bool current = false;
    /// The worktree that has this branch checked out.
    std::optional<std::string> worktree_path;
};

/// The Git tab's view of one checkout.
struct GitWorkspaceSnapshot {
    /// Absent for a detached HEAD.
    std::optional<std::string> branch;
    /// Absent while the branch has no commit.
    std::optional<std::string> head_oid;
    std::optional<std::string> upstream;
    std::optional<std::string> upstream_remote;
    std::optional<std::uint64_t> ahead;
    std::optional<std::uint64_t> behind;
    /// Sorted by name, as bytes.
    std::vector<GitWorkspaceBranch> branches;
    std::uint64_t staged_files = 0;
    std::uint64_t unstaged_files = 0;
    std::uint64_t changed_files = 0;
    /// The staged paths that are UTF-8, sorted.
    std::vector<std::string> staged_paths;
    std::string root_path;
    bool is_root = false;
    std::optional<git_inspection::ProjectChanges> changes;
    /// Why `changes` is absent: a file name it cannot carry.
    std::optional<std::string> changes_error;
};

/// {branch, headOid, upstream, upstreamRemote, ahead, behind, branches [{name, current,
/// worktreePath}], stagedFiles, unstagedFiles, changedFiles, stagedPaths, rootPath, isRoot,
/// changes, changesError}, in that order.
nlohmann::ordered_json to_json(const GitWorkspaceSnapshot& snapshot);

/// The current branch's line of Git's branch list.
struct CurrentBranchLine {
    std::string name;
    std::string commit;
    std::string upstream_short;
    /// Empty when no upstream is configured.
    std::string upstream_ref;
    std::string upstream_remote;
};

/// The upstream of the current branch and the commits on either side of it.
struct UpstreamCounts {
    std::optional<std::string> upstream;
    std::optional<std::string> upstream_remote;
    std::optional<std::uint64_t> ahead;
    std::optional<std::uint64_t> behind;
};

/// The upstream names of `current`, and the counts when Git gives them before `deadline`
/// (each run keeping at most `output_cap` bytes); a failure only leaves the counts absent.
UpstreamCounts ahead_behind(const std::filesystem::path& root, const std::optional<std::string>& head,
    const std::optional<CurrentBranchLine>& current, std::chrono::steady_clock::time_point deadline,
    std::size_t output_cap);

/// The snapshot of the checkout at `root` as the folder `shown` (the root or a folder below
/// it) sees it, every read under `budget`.
std::expected<GitWorkspaceSnapshot, std::string> snapshot_for_selection_with_read(const std::filesystem::path& root,
    const std::filesystem::path& shown, const project_git::GitReadBudget& budget, const GitWorkspaceLimits& limits = {});

/// The job of `git_workspace_snapshot`.
std::expected<GitWorkspaceSnapshot, std::string> snapshot_sync(
    const std::filesystem::path& cwd, const GitWorkspaceLimits& limits = {});

/// The snapshot after a change that went through; its failure says that the change did.
std::expected<GitWorkspaceSnapshot, std::string> refresh_after_mutation(
    const std::filesystem::path& root, const std::filesystem::path& project_folder, const GitWorkspaceLimits& limits = {});

}
