#pragma once

// Finding the GitHub command-line tool and preparing its runs: one lookup (the override
// variable, the search path, the usual install folders, then the login shell) whose answer
// the whole process shares for a minute.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/process/child_process.hpp"

namespace tavrin_vazi_lib::github {

/// The host of the GitHub CLI's download site, named when it is missing.
inline constexpr std::string_view github_cli_download_host = "cli.github.com";

/// A found executable and when it was found; used for 60 seconds.
struct GitHubCliEntry {
    std::chrono::steady_clock::time_point found_at;
    std::filesystem::path path;
};

/// The lookup's cache behind a lock that every lookup holds to its end.
struct GitHubCliCache {
    process::AsyncMutex mutex;
    std::optional<GitHubCliEntry> entry;
};

/// What a lookup asks of the machine (replaced in tests).
struct GitHubCliLookup {
    std::function<std::chrono::steady_clock::time_point()> now;
    /// The home folder whose tool folders are candidates, or none.
    std::function<std::optional<std::filesystem::path>()> home;
    std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(std::string)> login_shell;

    /// The machine's own answers.
    static GitHubCliLookup system();
};

/// The process-wide cache.
GitHubCliCache& GITHUB_BINARY_CACHE();

/// Locates `gh` through `cache` and `lookup`.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> locate_github_cli(
    GitHubCliCache& cache, GitHubCliLookup lookup);

/// Locates `gh` through the process-wide cache and the machine.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> github_cli_path();

/// A command for `gh` with the environment of every run the application starts itself:
/// GH_HOST set to the GitHub host, prompts disabled, GH_REPO removed.
process::Command github_command(const std::filesystem::path& gh);

}
