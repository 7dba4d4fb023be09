/*
 * Finds the gh executable and builds commands that run it. A lookup takes the cache's lock, tries
 * the remembered path, then the override variables, then a list of likely places, and asks the
 * login shell last. The first hit is remembered with its time; a failure is not, so the next call
 * searches again.
 */
#include "git/github/cli.hpp"

#include <vector>

#include <fmt/format.h>

#include "git/github/remote_url.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/common/runtime_discovery.hpp"

namespace tavrin_vazi_lib::github {

namespace asio = boost::asio;
namespace fs = std::filesystem;

GitHubCliLookup GitHubCliLookup::system()
{
    return GitHubCliLookup {
        .now = [] { return std::chrono::steady_clock::now(); },
        .home = []() -> std::optional<fs::path> {
            auto home = release_qa::home_dir();
            if (!home)
                return std::nullopt;
            return *home;
        },
        .login_shell = [](std::string name) { return login_shell_command_path(std::move(name)); },
    };
}

GitHubCliCache& GITHUB_BINARY_CACHE()
{
    // Built on the first call and kept until the process ends, so a suspended lookup can go on
    // holding a reference to it.
    static GitHubCliCache cache;
    return cache;
}

asio::awaitable<std::expected<fs::path, std::string>> locate_github_cli(GitHubCliCache& cache, GitHubCliLookup lookup)
{
    // Of two lookups started together, the second waits here and is then served by the entry the
    // first one stored.
    auto held = co_await cache.mutex.lock();
    if (cache.entry) {
        auto now = lookup.now();
        // An instant in the future counts as no time at all.
        auto age = now > cache.entry->found_at ? now - cache.entry->found_at : std::chrono::steady_clock::duration::zero();
        // An entry 59 seconds old is used, one 60 seconds old is not. A hit does not renew
        // found_at, and a file that has since disappeared forces a new search.
        if (age < std::chrono::seconds(60) && is_regular_file_path(cache.entry->path))
            co_return cache.entry->path;
        cache.entry.reset();
    }
    // Reads the clock when the path is found, so the time spent searching does not count towards
    // the entry's age.
    auto remember = [&](fs::path path) {
        cache.entry = GitHubCliEntry { lookup.now(), path };
        return path;
    };

    auto value = env_value("TAVRIN_VAZI_GH_PATH");
    if (!value)
        value = env_value("BRENVOLT_GH_PATH");
    // A variable that is set decides the lookup: a wrong path ends it with an error instead of
    // falling back to the candidates.
    if (value) {
        if (is_regular_file_path(*value))
            co_return remember(fs::path(*value));
        co_return std::unexpected(std::string("TAVRIN_VAZI_GH_PATH does not point to a GitHub CLI executable."));
    }

    std::vector<fs::path> candidates;
    if (auto found = find_on_path("gh"))
        push_candidate(candidates, *found);
    push_candidate(candidates, "/opt/homebrew/bin/gh");
    push_candidate(candidates, "/usr/local/bin/gh");
    if (auto home = lookup.home()) {
        for (const char* folder : { ".local/bin", ".cargo/bin", ".npm-global/bin" })
            push_candidate(candidates, *home / folder / "gh");
    }
    // The order of the candidates is their precedence: the search path wins over the fixed
    // folders.
    for (const auto& candidate : candidates) {
        if (is_regular_file_path(candidate))
            co_return remember(candidate);
    }
    auto asking = lookup.login_shell("gh");
    auto found = co_await std::move(asking);
    if (found)
        co_return remember(*found);
    co_return std::unexpected(fmt::format(
        "GitHub CLI is not installed. Install it from {}, then refresh GitHub settings.", github_cli_download_host));
}

asio::awaitable<std::expected<fs::path, std::string>> github_cli_path()
{
    auto locating = locate_github_cli(GITHUB_BINARY_CACHE(), GitHubCliLookup::system());
    auto found = co_await std::move(locating);
    co_return found;
}

process::Command github_command(const fs::path& gh)
{
    process::Command command(gh);
    command.env("GH_HOST", std::string(github_host));
    command.env("GH_PROMPT_DISABLED", "1");
    // An inherited GH_REPO would point gh at another repository than the one the caller means.
    command.env_remove("GH_REPO");
    return command;
}

}
