#pragma once

// Listing a project's pull requests, reading one, and finding the open one of a branch.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "git/github_pr/records.hpp"

namespace tavrin_vazi_lib::github_pr {

/// The fields asked of `gh` for list rows, and for whole pull requests.
inline constexpr const char* pr_list_fields = "number,url,title,state,isDraft,headRefName,baseRefName,updatedAt,author";
inline constexpr const char* pr_fields = "number,url,title,body,state,isDraft,headRefName,headRepositoryOwner,baseRefName,headRefOid,"
                                         "mergeable,mergeStateStatus,reviewDecision,statusCheckRollup,updatedAt,mergedAt,author";

struct PrListQuery {
    std::string state = "open";
    std::optional<std::string> search;
    std::uint64_t limit = 30;
};

std::expected<PrListQuery, std::string> pr_list_query(const std::string& repository, const std::optional<std::string>& search,
    const std::optional<std::string>& state, const std::optional<std::uint64_t>& limit);

/// The `gh` arguments of a list request.
std::vector<std::string> pr_list_arguments(const std::string& repository, const PrListQuery& query);

boost::asio::awaitable<std::expected<std::vector<PullRequestSummary>, std::string>> list_pull_requests(
    std::string cwd, std::string repository, std::optional<std::string> search, std::optional<std::string> state,
    std::optional<std::uint64_t> limit);

boost::asio::awaitable<std::expected<PullRequest, std::string>> view_pull_request(
    std::filesystem::path gh, std::string repository, std::uint64_t number);
/// The same with the repository information a command already read (one `gh` run instead of two).
boost::asio::awaitable<std::expected<PullRequest, std::string>> view_pull_request(
    std::filesystem::path gh, std::string repository, std::uint64_t number, RepositoryInfo info);

boost::asio::awaitable<std::expected<std::optional<PullRequest>, std::string>> find_pull_request(
    std::filesystem::path gh, std::string repository, std::string source_branch, std::optional<std::string> target_branch);
/// The search of `find_pull_request` alone, needing nothing of the repository information: its
/// names checked, gh's answer as it came.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> search_open_pull_requests(
    std::filesystem::path gh, std::string repository, std::string source_branch, std::string target_branch);
/// The open pull request of `source_branch` into `target_branch` in such an answer, or none.
std::expected<std::optional<PullRequest>, std::string> open_pull_request_in(const nlohmann::json& answer, const std::string& repository,
    const std::string& source_branch, const std::string& target_branch, const RepositoryInfo& info);
/// The same with the repository information a command already read.
boost::asio::awaitable<std::expected<std::optional<PullRequest>, std::string>> find_pull_request(
    std::filesystem::path gh, std::string repository, std::string source_branch, std::optional<std::string> target_branch, RepositoryInfo info);

}
