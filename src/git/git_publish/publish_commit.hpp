#pragma once

// One publication of a queued commit to the pinned GitHub remote: verified before and after,
// pushed under a lease on the commit last published, the local tracking ref moved by
// compare-and-swap. Refusals are pauses ("PAUSED: "), passing network failures retries
// ("RETRY: "). Blocking: run on a blocking worker with the repository lock held.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/git_publish/publish_snapshot.hpp"
#include "git/git_workspace/bounded_git.hpp"

namespace tavrin_vazi_lib::git_publish {

/// The bounds of one network run of a publication. The defaults are the application's.
struct GitPublishLimits {
    std::chrono::nanoseconds time = std::chrono::seconds(120);
    std::size_t output = 4'000;
};

/// What a queued publication names.
struct PublicationRequest {
    GitPublishBinding binding;
    std::string branch;
    std::string head_oid;
    std::string remote_branch;
    std::optional<std::string> last_published_oid;
};

/// A branch's upstream as Git reports it.
struct BranchUpstream {
    std::string remote;
    std::string remote_ref;
};

/// One line of Git's error output: line breaks as spaces, at most 4,000 characters, trimmed.
std::string summarize_git_error(std::string_view bytes);

/// Whether `ancestor` is an ancestor of (or is) `descendant`, or a pause.
std::expected<bool, std::string> is_ancestor(
    const std::filesystem::path& root, const std::string& ancestor, const std::string& descendant);

/// The upstream of `branch`, nothing when it has none or Git fails.
std::optional<BranchUpstream> branch_upstream(const std::filesystem::path& root, const std::string& branch);

struct RemoteUrls {
    std::string fetch_url;
    std::string push_url;
};

/// The fetch address and the single push address of `remote`, or a pause.
std::expected<RemoteUrls, std::string> read_remote_urls(const std::filesystem::path& root, const std::string& remote);

/// Nothing while everything the request names still holds, else the pause naming the first
/// thing that moved.
std::expected<void, std::string> verify_publication(const std::filesystem::path& root, const PublicationRequest& request);

/// Runs Git against the remote with prompts off, the inherited askpass kept; a failure is a
/// "RETRY: " for a passing condition and a pause otherwise.
std::expected<git_workspace::GitRunOutput, std::string> run_publish_git(const std::filesystem::path& root,
    const std::vector<std::string>& arguments, const std::string& label, const GitPublishLimits& limits = {});

/// Writes the branch's upstream when it had none and moves its tracking ref to `head_oid`.
std::expected<void, std::string> record_publication_tracking(const std::filesystem::path& root,
    const std::string& remote, const std::string& branch, const std::string& head_oid,
    const std::string& remote_branch);

/// The locked job of `git_publish_commit`: answers the published commit.
std::expected<std::string, std::string> publish_sync(const std::filesystem::path& root,
    const PublicationRequest& request, const std::optional<std::string>& expected_remote_oid,
    const GitPublishLimits& limits = {});

}
