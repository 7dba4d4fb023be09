#pragma once

// Switching the shared checkout to another local branch, or creating one at HEAD, from the Git
// tab; and the four checks every branch-changing command of the tab makes. Blocking: run on a
// blocking worker with the repository lock held.

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_workspace/snapshot.hpp"
#include "git/git_workspace/workspace_frame.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// Nothing when `name` is a branch name Git accepts and has no white space around it.
std::expected<void, std::string> check_branch_name(const std::filesystem::path& root, const std::string& name);

/// Nothing when HEAD is a commit on a named branch, exactly the expected ones.
std::expected<void, std::string> ensure_branch_change_allowed(
    const std::filesystem::path& root, const std::string& expected_head_oid, const std::string& expected_branch);

/// Nothing when the work tree has no staged, unstaged or untracked change.
std::expected<void, std::string> ensure_clean_worktree(const std::filesystem::path& root);

/// Whether `name` is checked out in a worktree other than `root`, a vanished one included.
std::expected<bool, std::string> branch_in_other_worktree(const std::filesystem::path& root, const std::string& name);

/// The job of `git_workspace_branch`: switches to the local branch `name`, or with `create`
/// makes it at HEAD first; answers the snapshot afterwards.
std::expected<GitWorkspaceSnapshot, std::string> branch_sync(const std::filesystem::path& cwd, const std::string& name,
    bool create, const std::string& expected_head_oid, const std::string& expected_branch,
    const GitWorkspaceLimits& limits = {});

}
