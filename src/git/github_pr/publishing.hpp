#pragma once

// The local-repository checks of publishing a branch for a pull request: which remote points
// at the reviewed GitHub repository, and whether a remote branch has been fetched.

#include <expected>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin_vazi_lib::github_pr {

/// Owner/repository names compared with ASCII letters folded, every other byte exactly.
bool same_repository(const std::string& left, const std::string& right);

/// The settings publishing reads of a repository's configuration (every scope): its remotes
/// ("remote.*"), URL rewrites ("url.*") and the committer ("user.name", "user.email"), read by
/// one Git run, in Git's order; keys as Git prints them (section and variable in lower case).
struct RepositorySettings {
    std::vector<std::pair<std::string, std::string>> entries;
    /// The values of `remote.<name>.<variable>` in order.
    std::vector<std::string> values(const std::string& name, const std::string& variable) const;
    /// The remotes named by any setting, in the order they first appear.
    std::vector<std::string> names() const;
    /// Whether any "url.*" rewrite is set, so that Git's own answer of a remote's URLs may differ.
    bool rewrites() const;
    /// The last non-empty "user.name" and "user.email", as `git config <key>` answers them.
    std::optional<std::string> user(const std::string& variable) const;
};

/// The repository's settings; nothing when Git could not be run. Blocking.
std::optional<RepositorySettings> read_repository_settings(const std::filesystem::path& folder);

/// The first remote (in Git's order) whose fetch URL and every push URL point to `repository`;
/// else "No Git remote points to {}. Creating pull requests from a fork is not supported yet.".
/// Blocking.
std::expected<std::string, std::string> remote_for_repository(const std::filesystem::path& folder, const std::string& repository);
/// The same over settings already read. Blocking (the push URLs are Git's own, rewrites applied).
std::expected<std::string, std::string> remote_for_repository(
    const std::filesystem::path& folder, const RepositorySettings& settings, const std::string& repository);

/// Whether "refs/remotes/<remote>/<branch>" exists; else the sentence asking to fetch. Blocking.
std::expected<void, std::string> ensure_local_base(const std::filesystem::path& folder, const std::string& remote, const std::string& branch);

/// What one remote's configuration says about where a push goes and what a fetch records.
struct PrPushBinding {
    std::string remote;
    std::string fetch_url;
    std::string push_url;
    std::vector<std::string> fetch_mapping;
    bool operator==(const PrPushBinding&) const = default;
};

/// A local reference a fetch of the pushed branch would write, with what it held when read.
struct PrTrackingRef {
    std::string reference;
    std::optional<std::string> previous;
};

/// What the checks before a creation read: the HEAD commit and the repository's settings.
struct PrCheckout {
    std::string head;
    RepositorySettings settings;
};

/// The checks that need nothing of GitHub: the form's names are valid and the checkout is still
/// what the form showed; with the branch and the repository's settings (nothing when Git could
/// not read them) for the rest. Blocking.
struct PrLocalCheckout {
    std::string branch;
    std::string head;
    std::optional<RepositorySettings> settings;
};
std::expected<PrLocalCheckout, std::string> create_local_checks(const std::filesystem::path& folder, const std::string& repository,
    const std::string& head, const std::string& base, const std::string& expected_head);
/// The rest, once the default branch is known: not on it, and origin still the repository.
std::expected<PrCheckout, std::string> finish_preflight(PrLocalCheckout local, const std::string& repository, const std::string& default_branch);

/// The form's names are valid and the checkout is still what the form showed: both of the above. Blocking.
std::expected<PrCheckout, std::string> create_preflight(const std::filesystem::path& folder, const std::string& repository,
    const std::string& head, const std::string& base, const std::string& expected_head, const std::string& default_branch);

/// The remote's fetch and push URL, both pointing at `repository`, and its fetch mapping. Blocking.
std::expected<PrPushBinding, std::string> pr_push_binding(const std::filesystem::path& folder, const std::string& remote, const std::string& repository);
/// The same over settings already read.
std::expected<PrPushBinding, std::string> pr_push_binding(const RepositorySettings& settings, const std::string& remote, const std::string& repository);

/// Commits the index within `timeout`, as "Tavrin Zedi" when the repository has no identity.
/// Blocking.
/// `head` is HEAD before the commit and `settings` the committer's settings, when the caller
/// already read them.
std::expected<void, std::string> commit_for_pr_with_timeout(const std::filesystem::path& folder, const std::string& message, std::chrono::nanoseconds timeout,
    std::optional<std::string> head = std::nullopt, const RepositorySettings* settings = nullptr);

/// Commits HEAD has beyond <remote>/<branch>. Blocking.
std::expected<std::uint64_t, std::string> committed_delta(const std::filesystem::path& folder, const std::string& remote, const std::string& branch);
/// The same counted before anything is committed, also standing for `ensure_local_base`: a
/// missing "refs/remotes/<remote>/<branch>" gives its sentence. Blocking.
std::expected<std::uint64_t, std::string> base_and_delta(const std::filesystem::path& folder, const std::string& remote, const std::string& branch);

/// The commit to push, after the branch and HEAD were checked once more. Blocking.
std::expected<std::string, std::string> push_oid_for(const std::filesystem::path& folder, const std::string& head, const std::string& expected, bool committed);

/// The local references a fetch of refs/heads/<branch> through `binding` would write. Blocking.
std::expected<std::vector<PrTrackingRef>, std::string> pr_tracking_refs(const std::filesystem::path& folder, const PrPushBinding& binding, const std::string& branch);

/// After the push: the binding is unchanged and the references now point at `pushed` (each only
/// if it still holds what it held before). Blocking.
std::expected<void, std::string> record_pr_tracking(const std::filesystem::path& folder, const PrPushBinding& binding,
    const std::string& repository, const std::string& pushed, const std::vector<PrTrackingRef>& references);

}
