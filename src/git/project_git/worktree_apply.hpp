#pragma once

// Carrying an isolated worktree's files into the shared project as working changes, and the
// thread's applied reference that records what was carried over last. Blocking: the commands
// run the jobs on the blocking pool while they hold the repository's lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::project_git {

struct WorktreeApplyResult {
    std::uint64_t changed_files = 0;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
    std::string isolated_tree;
};

nlohmann::ordered_json to_json(const WorktreeApplyResult& result);

/// "refs/brenvolt/worktrees/{thread}/applied", or "Checkpoint identity is invalid" unless the
/// id is 1 to 80 ASCII letters, digits, "_" and "-".
std::expected<std::string, std::string> worktree_applied_ref(std::string_view thread_id);

/// Refuses a worktree whose shared Git folder is not the project's.
std::expected<void, std::string> verify_worktree_owner(
    const std::filesystem::path& project_root, const std::filesystem::path& worktree_root);

/// Applies the worktree's files, compared with `starting_state`, onto the project, which must
/// still equal the safety checkpoint `safety_id`. With `applied_ref`, moves it to the
/// worktree's tree.
std::expected<WorktreeApplyResult, std::string> worktree_apply_to_source_sync(const std::string& project_path,
    const std::string& worktree_path, const std::string& starting_state, const std::string& safety_id,
    const std::optional<std::string>& applied_ref);

/// The patch applied to a private index holding the safety tree, then written into the
/// project's files.
std::expected<WorktreeApplyResult, std::string> apply_isolated_diff(const std::filesystem::path& root,
    const std::string& safety_tree, const std::string& isolated_tree, const std::string& patch,
    const std::filesystem::path& index, const std::optional<std::string>& applied_ref);

/// The command's job: the starting state is the thread's applied tree, else `base_commit`.
std::expected<WorktreeApplyResult, std::string> worktree_apply_job(const std::string& thread_id,
    const std::string& project_path, const std::string& worktree_path, const std::string& base_commit,
    const std::string& safety_id);

/// Records the tree of `baseline` as the thread's applied state; answers the tree id.
std::expected<std::string, std::string> set_worktree_applied_baseline_sync(
    const std::string& project_path, const std::string& thread_id, const std::string& baseline);

/// Puts an applied reference back to `previous`, or deletes it when there was none; the
/// outcome is not judged.
void restore_applied_ref(
    const std::filesystem::path& root, const std::string& applied_ref, const std::optional<std::string>& previous);

}
