#pragma once

// Ending an isolated worktree: its folder goes through Git, then optionally its managed
// branch, the thread's applied reference and stale registrations. Only folders inside the
// application's managed worktree folder are touched. Blocking: the command runs the job on
// the blocking pool while it holds the repository's lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "git/project_git/worktree_branch_cleanup.hpp"

namespace tavrin_vazi_lib::project_git {

struct WorktreeRemoval {
    bool folder_removed = true;
    bool branch_deleted = false;
    std::optional<std::string> retained_branch;
    std::optional<std::string> retained_branch_oid;
    std::optional<std::string> branch_delete_error;
};

nlohmann::ordered_json to_json(const WorktreeRemoval& removal);

struct WorktreeRemoveRequest {
    std::optional<std::string> thread_id;
    std::string project_path;
    std::string worktree_path;
    std::string branch;
    bool force = false;
    bool delete_branch = false;
    std::optional<std::string> expected_retained_branch_oid;
};

/// The canonical top level of the repository holding `folder`, which need not be its root.
std::expected<std::filesystem::path, std::string> cleanup_repository_root(
    CleanupDeadline deadline, const std::filesystem::path& folder);

/// The canonical shared Git folder of the repository holding `folder`.
std::expected<std::filesystem::path, std::string> cleanup_common_dir(
    CleanupDeadline deadline, const std::filesystem::path& folder);

/// Removes the worktree (or, with its folder gone, cleans up the branch an earlier removal
/// retained); `managed_folder` is the application's "worktrees" folder.
std::expected<WorktreeRemoval, std::string> worktree_remove_sync(
    const WorktreeRemoveRequest& request, const std::filesystem::path& managed_folder);

}
