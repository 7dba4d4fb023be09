#pragma once

// What the pull-request view needs before the user opens a pull request: the branch, how far it
// has come from the default branch as last fetched, the uncommitted paths and the commits a pull
// request would carry. And the topic branch the view creates for it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::github_pr {

struct PullRequestContext {
    std::string repository;
    std::string branch;
    std::string default_branch;
    std::string head_oid;
    bool dirty = false;
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
    std::string push_remote;
    std::string permission;
    std::vector<std::string> merge_methods;
    std::vector<std::string> changed_files;
    std::uint64_t changed_file_count = 0;
    std::vector<std::string> commits;
};

nlohmann::ordered_json to_json(const PullRequestContext& context);

/// The first 100 uncommitted paths (a rename under its new path only) and how many there are.
/// Blocking.
std::expected<std::pair<std::vector<std::string>, std::uint64_t>, std::string> changed_files(const std::filesystem::path& folder);
/// Commits HEAD has beyond <remote>/<branch>, and the other way round; 0 and 0 when Git cannot
/// tell. Blocking.
std::pair<std::uint64_t, std::uint64_t> divergence(const std::filesystem::path& folder, const std::string& remote, const std::string& branch);
/// The subjects of at most 100 commits HEAD has beyond <remote>/<branch>, newest first. Blocking.
std::vector<std::string> branch_commits(const std::filesystem::path& folder, const std::string& remote, const std::string& branch);

/// Reads only: nothing is fetched, moved or locked.
boost::asio::awaitable<std::expected<PullRequestContext, std::string>> pull_request_context(std::string cwd);

/// Whether `text` is a full commit id: 40 hexadecimal characters, or 64 (a SHA-256 repository).
bool full_commit_id(const std::string& text);

/// Creates `name` at HEAD and switches the checkout to it, when HEAD is still `expected_head`.
boost::asio::awaitable<std::expected<void, std::string>> create_topic_branch(std::string cwd, std::string name, std::string expected_head);

}
