#pragma once

// A commit from the Git tab, of what is staged or of every change. Blocking: the body runs on
// a blocking worker with the repository lock held.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "git/git_workspace/workspace_frame.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// What a commit answers.
struct GitCommitOutput {
    /// HEAD after the commit.
    std::string head_oid;
    /// Absent for a detached HEAD.
    std::optional<std::string> branch;
    /// The staging run's output (empty when only staged changes were committed), then the
    /// commit run's.
    std::string stdout;
    std::string stderr;
};

/// {headOid, branch, stdout, stderr}, in that order.
nlohmann::ordered_json to_json(const GitCommitOutput& output);

/// The job of `git_workspace_commit`. A repository without a configured name or address
/// commits as "Tavrin Zedi" with the application's own address.
std::expected<GitCommitOutput, std::string> commit_sync(const std::filesystem::path& cwd, const std::string& message,
    bool staged_only, const std::optional<std::string>& expected_head_oid,
    const std::optional<std::string>& expected_branch, const GitWorkspaceLimits& limits = {});

}
