#pragma once

// GitHub's answers about pull requests and repositories, checked and turned into the records
// the commands answer; and how a command picks the local repository of a project folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::github_pr {

struct PullRequestCheck {
    std::string name;
    std::string state;
    std::string url;
};

struct PullRequest {
    std::string repository;
    std::uint64_t number = 0;
    std::string url;
    std::string title;
    std::string body;
    std::string state;
    bool is_draft = false;
    std::string head_ref_name;
    std::string base_ref_name;
    std::string head_oid;
    std::string mergeable;
    std::string merge_state_status;
    std::string review_decision;
    std::vector<PullRequestCheck> checks;
    std::string updated_at;
    bool can_merge = false;
    bool viewer_can_merge = false;
    bool auto_merge_allowed = false;
    std::vector<std::string> merge_methods;
    /// The owner of the source repository; not part of the JSON form.
    std::string head_owner_login;
};

struct PullRequestSummary {
    std::string repository;
    std::uint64_t number = 0;
    std::string url;
    std::string title;
    std::string state;
    bool is_draft = false;
    std::string head_ref_name;
    std::string base_ref_name;
    std::string updated_at;
    std::optional<std::string> author_login;
};

struct RepositoryInfo {
    std::string default_branch;
    /// "admin", "maintain", "write", "triage", "read" or "none".
    std::string permission;
    /// Of "squash", "merge", "rebase", in that order.
    std::vector<std::string> merge_methods;
    bool allow_auto_merge = false;
};

nlohmann::ordered_json to_json(const PullRequestCheck& check);
nlohmann::ordered_json to_json(const PullRequest& pull);
nlohmann::ordered_json to_json(const PullRequestSummary& summary);

/// Accepts "owner/repository" with two parts of 1 to 100 letters, digits, ".", "_" or "-",
/// neither beginning with "-" nor "." or "..".
std::expected<void, std::string> validate_repository(const std::string& name);

/// The canonical top folder of the working tree holding `folder`. Blocking.
std::expected<std::filesystem::path, std::string> selected_repository(const std::string& folder);
/// The same, only when `folder` is that top folder. Blocking.
std::expected<std::filesystem::path, std::string> selected_mutation_repository(const std::string& folder);
/// The top folder of `selected_mutation_repository` with its repository lock key (see
/// `git_workspace::repository_lock_key`), both read in one Git run where they can be.
struct MutationRepository {
    std::filesystem::path top;
    /// Absent when the one run could not tell it; the lock is then found from `top`.
    std::optional<std::filesystem::path> lock_key;
};
std::expected<MutationRepository, std::string> selected_mutation_repository_and_key(const std::string& folder);
/// The top folder, when its origin is the GitHub repository `repository`. Blocking.
std::expected<std::filesystem::path, std::string> project_for_pr_list(const std::string& folder, const std::string& repository);

/// The repository fields of GitHub's REST answer.
std::expected<RepositoryInfo, std::string> repository_info_from_json(const nlohmann::json& value);
/// Whether the REST answer left all three merge-method fields out (as it does for accounts
/// without admin rights).
bool merge_methods_withheld(const nlohmann::json& value);
/// The merge methods of `gh repo view --json squashMergeAllowed,mergeCommitAllowed,rebaseMergeAllowed`.
std::vector<std::string> merge_methods_from_view(const nlohmann::json& value);

std::expected<PullRequest, std::string> pull_request_from_json(
    const std::string& repository, const nlohmann::json& value, const RepositoryInfo& info);
std::expected<std::vector<PullRequestSummary>, std::string> pr_summaries_from_json(
    const std::string& repository, const nlohmann::json& value, std::uint64_t limit);
std::expected<void, std::string> ensure_pull_request_identity(const PullRequest& pull, const std::string& repository,
    const std::string& source_branch, const std::string& target_branch, const std::optional<std::string>& expected_head);

/// What GitHub says about `repository` for the signed-in account.
boost::asio::awaitable<std::expected<RepositoryInfo, std::string>> repository_info(
    std::filesystem::path gh, std::string repository);

}
