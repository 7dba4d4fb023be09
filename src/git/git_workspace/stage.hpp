#pragma once

// Staging and unstaging from the Git tab: one path or every change, always as literal paths.
// Blocking: the body runs on a blocking worker with the repository lock held.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git_workspace/workspace_frame.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// The job of `git_workspace_stage`: stages (or, with `unstage`, unstages) `path`, or every
/// change when it is absent. Unstaging one side of a staged rename unstages both sides.
std::expected<GitCommandOutput, std::string> stage_sync(const std::filesystem::path& cwd,
    const std::optional<std::string>& path, bool unstage, const std::optional<std::string>& expected_head_oid,
    const std::optional<std::string>& expected_branch, const GitWorkspaceLimits& limits = {});

/// The paths to unstage for `path`: both sides of the staged rename it belongs to (the old
/// name first), or `path` alone.
std::expected<std::vector<std::string>, std::string> staged_renames(
    const std::filesystem::path& root, const std::string& path, const GitWorkspaceLimits& limits = {});

/// Whether `path` names something inside the repository: non-empty, relative, without ".."
/// (and without a NUL, which no argument can carry).
bool is_repository_relative(std::string_view path);

}
