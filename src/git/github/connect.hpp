#pragma once

// Connecting the user's work to GitHub: attaching an existing repository as a project's
// origin, creating a new one and attaching it, and cloning one into a new folder.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "git/github/remote_url.hpp"

namespace tavrin_vazi_lib::github {

/// The canonical folder when it is the top of a working tree without a remote "origin";
/// otherwise the refusal. Blocking.
std::expected<std::filesystem::path, std::string> github_connection_target(const std::string& folder);

/// Adds `url`, normalised, as the remote "origin" of `folder` and answers its status.
/// Blocking; the caller holds the repository's lock.
std::expected<GitHubRepoStatus, std::string> github_attach_remote_sync(const std::string& folder, const std::string& url);

/// Accepts an absolute path where nothing exists yet, inside an existing folder.
std::expected<void, std::string> validate_clone_destination(const std::string& path);

/// Accepts 1 to 100 letters, digits, ".", "_" or "-", not "." or "..", not beginning with "-".
std::expected<void, std::string> validate_github_repository_name(const std::string& name);

/// Says that the repository at `address` was created but not attached, and why.
std::string github_creation_attachment_error(const std::string& address, const std::string& reason);

/// Attaches `url` as origin under the repository's lock.
boost::asio::awaitable<std::expected<GitHubRepoStatus, std::string>> github_attach_remote(std::string cwd, std::string url);

/// Clones `url` into `destination` through the GitHub CLI, detached from any terminal.
boost::asio::awaitable<std::expected<void, std::string>> github_clone_repository(std::string url, std::string destination);

/// Creates `name` on GitHub with `visibility` ("private" or "public") and attaches it.
boost::asio::awaitable<std::expected<GitHubRepoStatus, std::string>> github_create_repository(
    std::string cwd, std::string name, std::string visibility);

}
