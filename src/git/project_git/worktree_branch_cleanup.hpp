#pragma once

// Deleting a managed branch only at the tip the caller approved, only when merged (unless
// forced) and never while another worktree uses it; then removing its configuration while
// a prepared reference transaction holds the name. Also the Git runs of worktree removal,
// all bounded by one removal deadline. Blocking: the caller holds the repository's lock.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_workspace/bounded_git.hpp"

namespace tavrin_vazi_lib::git_workspace {
class GitProcessScope;
}

namespace tavrin_vazi_lib::project_git {

using CleanupDeadline = std::chrono::steady_clock::time_point;

/// The most a removal's Git run may print on either stream.
inline constexpr std::size_t cleanup_output_cap = 524288;

/// One hardened Git run in the time left until `deadline`.
std::expected<git_workspace::GitRunOutput, std::string> run_cleanup_git(
    CleanupDeadline deadline, const std::filesystem::path& folder, const std::vector<std::string>& arguments);

/// The trimmed output of a successful run; Git's error text or "Git could not finish worktree
/// cleanup" otherwise.
std::expected<std::string, std::string> cleanup_git_stdout(
    CleanupDeadline deadline, const std::filesystem::path& folder, const std::vector<std::string>& arguments);

/// The trimmed output of a successful run, nothing for any other exit; only a failure to run
/// is an error.
std::expected<std::optional<std::string>, std::string> cleanup_git_optional_stdout(
    CleanupDeadline deadline, const std::filesystem::path& folder, const std::vector<std::string>& arguments);

/// "^branch\\.{name}\\." with the name's regular-expression characters escaped.
std::string branch_config_pattern(std::string_view branch);

/// Refuses when another worktree has `branch` checked out or a rebase or bisect uses it,
/// after pruning the records of worktrees whose folders are gone (call it under the
/// repository's lock).
std::expected<void, std::string> check_branch_ownership(
    CleanupDeadline deadline, const std::filesystem::path& root, const std::string& branch);

/// A running "update-ref --stdin" transaction with its two reader threads.
class ReferenceCleanupProcess {
public:
    struct Shared;

    static std::expected<ReferenceCleanupProcess, std::string> start(
        CleanupDeadline deadline, const std::filesystem::path& root);

    ReferenceCleanupProcess(ReferenceCleanupProcess&&) noexcept;
    ReferenceCleanupProcess& operator=(ReferenceCleanupProcess&&) = delete;
    ReferenceCleanupProcess(const ReferenceCleanupProcess&) = delete;
    ReferenceCleanupProcess& operator=(const ReferenceCleanupProcess&) = delete;
    /// An unfinished transaction is stopped with "Reference cleanup was interrupted".
    ~ReferenceCleanupProcess();

    /// Writes `command` and waits for the next reply line, which must be `expected`.
    std::expected<void, std::string> exchange(CleanupDeadline deadline, std::string_view command, std::string_view expected);

    /// Closes Git's input and waits for a clean exit and both readers.
    std::expected<void, std::string> finish(CleanupDeadline deadline);

    /// Stops Git with `reason` and answers it.
    std::string fail(std::string reason);

private:
    ReferenceCleanupProcess(std::unique_ptr<git_workspace::GitProcessScope> scope, int input, std::shared_ptr<Shared> shared);
    void close_input();

    std::unique_ptr<git_workspace::GitProcessScope> m_scope;
    int m_input = -1;
    std::shared_ptr<Shared> m_shared;
    bool m_finished = false;
};

/// Deletes `branch` while it points at `approved_tip`, then its configuration. Sets
/// `tip_deleted` once the reference itself is gone.
std::expected<void, std::string> delete_isolated_branch(CleanupDeadline deadline, const std::filesystem::path& root,
    const std::string& branch, const std::string& approved_tip, bool force, bool& tip_deleted);

}
