#pragma once

// Opening a pull request from the checked-out branch: commit all if asked, push the exact
// commit to the reviewed push URL, record the tracking references and ask gh to create it, all
// under the mutation guard, re-checking the checkout before every change.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "git/github_pr/records.hpp"

namespace tavrin_vazi_lib::github_pr {

struct PrCreateRequest {
    std::string cwd;
    std::string repository;
    std::string head;
    std::string base;
    std::string title;
    std::string body;
    bool draft = false;
    std::optional<std::string> commit_message;
    bool commit_all = false;
    std::string expected_head;
};

struct CreatedPullRequest {
    PullRequest pull;
    /// "created", "updated" or "existing".
    std::string outcome;
};

nlohmann::ordered_json to_json(const CreatedPullRequest& created);

/// The trimmed title when it holds 1 to 256 characters.
std::expected<std::string, std::string> checked_title(const std::string& title);

/// The number at the end of the address gh printed.
std::optional<std::uint64_t> number_of_url(const std::string& url);

boost::asio::awaitable<std::expected<CreatedPullRequest, std::string>> github_pr_create(PrCreateRequest request);

}
