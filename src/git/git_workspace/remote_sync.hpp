#pragma once

// The Git tab's network commands: fetch of the checkout's GitHub remote, pull (fast-forward)
// from the branch's upstream on origin, and push of HEAD to it. Each acts only while the
// remote and the upstream are what the tab showed, and moves remote-tracking refs only by
// compare-and-swap. Blocking: run on a blocking worker with the repository lock held.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git_workspace/bounded_git.hpp"
#include "git/git_workspace/snapshot.hpp"
#include "git/git_workspace/workspace_frame.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// The bounds of one Git run that reaches a remote. The defaults are the application's.
struct GitNetworkLimits {
    std::chrono::nanoseconds time = std::chrono::seconds(30);
    std::size_t output = 65'536;
};

/// Runs Git in `root` with prompts off, no terminal and no askpass program; a failing Git is
/// its output (standard output, then error, trimmed) or "Git network operation failed",
/// and output past the cap is "Git produced too much network output".
std::expected<GitRunOutput, std::string> run_network_git(
    const std::filesystem::path& root, const std::vector<std::string>& arguments, const GitNetworkLimits& limits = {});

/// A remote of the checkout and the GitHub repository ("owner/name") it names.
struct GitHubRemote {
    std::string name;
    std::string repository;
};

/// Without `expected_repository`: the current branch's remote ("origin" when it has none),
/// accepted only when its fetch URL and its single push URL name one GitHub repository.
/// With it: the one remote naming that repository (letter case aside).
std::expected<GitHubRemote, std::string> github_remote_for_checkout(
    const std::filesystem::path& root, const std::optional<std::string>& expected_repository);

/// The job of `git_workspace_fetch`: fetches the checkout's GitHub remote (pruning, no tags)
/// and answers the snapshot afterwards.
std::expected<GitWorkspaceSnapshot, std::string> fetch_sync(const std::filesystem::path& cwd,
    const GitWorkspaceLimits& limits = {}, const GitNetworkLimits& network = {});

/// The upstream of a branch that a pull fast-forwards to.
struct PullUpstream {
    std::string upstream_branch;
    std::string tracking_ref;
    bool operator==(const PullUpstream&) const = default;
};

std::expected<PullUpstream, std::string> resolve_pull_upstream(const std::filesystem::path& root,
    const std::string& branch, const std::string& expected_remote_url, const std::string& expected_repository);

/// The job of `git_workspace_pull`: answers the fast-forward merge's output.
std::expected<GitCommandOutput, std::string> pull_sync(const std::filesystem::path& cwd,
    const std::string& expected_head_oid, const std::string& expected_branch, const std::string& expected_remote_url,
    const std::string& expected_repository, const GitWorkspaceLimits& limits = {},
    const GitNetworkLimits& network = {});

/// Where a push sends HEAD.
struct PushTarget {
    std::string push_url;
    std::string upstream_branch;
    bool upstream_missing = false;
    std::string tracking_ref;
    bool operator==(const PushTarget&) const = default;
};

std::expected<PushTarget, std::string> resolve_push_target(const std::filesystem::path& root,
    const std::string& branch, const std::string& expected_remote_url, const std::string& expected_repository);

/// Moves the tracking ref from `old_oid` (absent: must not exist) to `pushed`, then writes the
/// branch's upstream when it had none.
std::expected<void, std::string> record_push_tracking(const std::filesystem::path& root, const PushTarget& target,
    const std::string& pushed, const std::optional<std::string>& old_oid, const std::string& branch);

/// The job of `git_workspace_push`: answers the push's output.
std::expected<GitCommandOutput, std::string> push_sync(const std::filesystem::path& cwd, const std::string& head_oid,
    const std::string& branch, const std::string& expected_remote_url, const std::string& expected_repository,
    const GitWorkspaceLimits& limits = {}, const GitNetworkLimits& network = {});

/// The value update-ref takes as "must not exist" for an identity of `oid`'s length.
std::string null_oid_like(const std::string& oid);

}
