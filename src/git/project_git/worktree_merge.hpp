#pragma once

// Merging a worktree's managed branch into the project's checked-out branch, only after Git
// has previewed the merge as free of conflicts and of harm to ignored files. Blocking: the
// command runs the job on the blocking pool while it holds the repository's lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::project_git {

struct WorktreeMergeResult {
    std::string isolated_head_oid;
    std::string source_commit;
    std::string isolated_tree;
};

nlohmann::ordered_json to_json(const WorktreeMergeResult& result);

/// The configured "branch.{branch}.mergeOptions", when set and not empty.
std::optional<std::string> branch_merge_options(const std::filesystem::path& root, const std::string& branch);

/// The paths, in order, that are folders on disk now (a link to a folder is not).
std::vector<std::string> directory_destinations(const std::filesystem::path& root, const std::vector<std::string>& paths);

/// Merges `branch` (checked out in the worktree) into the project; with `applied_ref`, moves
/// it to the merged branch's tree.
std::expected<WorktreeMergeResult, std::string> worktree_merge_branch_sync(const std::string& project_path,
    const std::string& worktree_path, const std::string& branch, const std::string& safety_id,
    const std::optional<std::string>& applied_ref);

/// The command's job: the project must still be on the branch and commit the user confirmed.
std::expected<WorktreeMergeResult, std::string> worktree_merge_job(const std::string& thread_id,
    const std::string& project_path, const std::string& worktree_path, const std::string& branch,
    const std::string& safety_id, const std::string& expected_source_branch,
    const std::string& expected_source_head_oid);

}
