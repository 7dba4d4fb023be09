#pragma once

// Which Git remote URLs name a GitHub repository, the configured URL of a remote, and the
// GitHub panel's read of a project folder (origin, branch, upstream, ahead and behind).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::github {

/// The host name of the GitHub service, and the one under which it offers ssh on port 443.
inline constexpr std::string_view github_host = "github.com";
inline constexpr std::string_view github_ssh_443_host = "ssh.github.com";

/// "owner/repository" of a GitHub remote URL (SCP-like or URL ssh, ssh over port 443, HTTPS
/// or HTTP, with or without ".git"), or nothing for any other URL.
std::optional<std::string> parse_github_repository(std::string_view url);

/// The canonical URL to store for a GitHub URL the user typed: SSH forms become the SCP-like
/// form (port 443 keeps its own), HTTP becomes HTTPS, always with ".git"; a query or fragment
/// is dropped. Nothing for text with a control character or any other URL.
std::optional<std::string> normalize_github_remote_url(std::string_view url);

/// The HTTPS remote URL of the repository whose address `line` is (as the GitHub CLI prints
/// it after creating one), or nothing.
std::optional<std::string> github_created_remote_url(std::string_view line);

/// The configured URL of `remote` in `folder` (several lines when several are configured),
/// or nothing when it has none or Git fails. Blocking.
std::optional<std::string> github_remote_url(const std::filesystem::path& folder, const std::string& remote);

/// What the GitHub panel shows of a project folder.
struct GitHubRepoStatus {
    bool is_repo = false;
    std::optional<std::string> remote_url;
    std::optional<std::string> repository;
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
};

/// {"isRepo", "remoteUrl", "repository", "branch", "upstream", "ahead", "behind"}, in that order.
nlohmann::ordered_json to_json(const GitHubRepoStatus& status);

/// Reads the status of `folder` without changing anything, every read under one budget.
/// Blocking.
std::expected<GitHubRepoStatus, std::string> github_repo_status_sync(const std::string& folder);

}
