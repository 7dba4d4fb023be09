#pragma once

// The runners the pull-request commands reach GitHub and the local repository through.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::github_pr {

/// Runs `gh` with `arguments` (input closed, both outputs kept whole) for at most 30 seconds
/// and parses its standard output as one JSON document; the child's group is killed when the
/// wait ends early.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_github_json(
    std::filesystem::path gh, std::vector<std::string> arguments);

/// Runs Git in `folder` to its end; the trimmed standard output, or Git's trimmed error text
/// ("Git command failed." when it printed none). Blocking.
std::expected<std::string, std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

}
