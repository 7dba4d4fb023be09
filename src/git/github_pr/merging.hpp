#pragma once

// Merging a pull request (or turning on auto-merge) and marking a draft ready, each only on the
// head the page showed, under the mutation guard.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/github_pr/records.hpp"

namespace tavrin_vazi_lib::github_pr {

/// The arguments of gh's merge run.
std::expected<std::vector<std::string>, std::string> merge_args(
    const std::string& repository, std::uint64_t number, const std::string& method, const std::string& expected_head, bool automatic);

boost::asio::awaitable<std::expected<PullRequest, std::string>> github_pr_merge(
    std::string cwd, std::string repository, std::uint64_t number, std::string method, std::string expected_head, bool automatic);

boost::asio::awaitable<std::expected<PullRequest, std::string>> github_pr_ready(
    std::string cwd, std::string repository, std::uint64_t number, std::string expected_head);

}
