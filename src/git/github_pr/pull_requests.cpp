/*
 * Runs `gh pr` commands to list, view and search pull requests and turns their JSON answers into
 * records. A request goes through the same steps in order: names and numbers are checked, `gh`
 * runs, and the answer is parsed by the functions of records.cpp. The first failure ends the
 * request with a sentence in `std::expected`. Viewing and finding come in two forms, where the one
 * without `RepositoryInfo` reads it first and hands over to the other. The coroutines take their
 * parameters by value, so the data stays alive while they are suspended.
 */
#include "git/github_pr/pull_requests.hpp"

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/utf8.hpp"
#include "git/github/cli.hpp"
#include "git/github/remote_url.hpp"
#include "git/github_pr/branch_checks.hpp"
#include "git/github_pr/runners.hpp"

namespace tavrin_vazi_lib::github_pr {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Absent options keep the defaults of `PrListQuery`, "open" and 30. Values outside the accepted
// ones are refused with a sentence rather than adjusted.
std::expected<PrListQuery, std::string> pr_list_query(const std::string& repository, const std::optional<std::string>& search,
    const std::optional<std::string>& state, const std::optional<std::uint64_t>& limit)
{
    if (auto valid = validate_repository(repository); !valid)
        return std::unexpected(std::move(valid).error());
    PrListQuery query;
    query.limit = limit.value_or(30);
    if (state) {
        if (*state != "open" && *state != "closed" && *state != "merged" && *state != "all")
            return std::unexpected(std::string("Pull request state must be open, closed, merged, or all."));
        query.state = *state;
    }
    // Both ends are included: 1 and 50 pass, 0 and 51 are refused. The same number later bounds
    // the rows `pr_summaries_from_json` accepts.
    if (query.limit < 1 || query.limit > 50)
        return std::unexpected(std::string("Request between 1 and 50 pull requests at a time."));
    if (search) {
        // The length is counted in decoded characters, not bytes, so 256 two-byte letters (512
        // bytes) still pass. Text that cannot be decoded is refused with the same sentence.
        auto characters = utf8::decode(*search);
        bool refused = !characters || characters->size() > 256;
        if (characters) {
            for (char32_t character : *characters) {
                // Covers the control characters 0x00 to 0x1F, DEL and 0x80 to 0x9F. A tab or line
                // break is refused even at the edges, because trimming comes later.
                if (character <= 0x1F || (character >= 0x7F && character <= 0x9F))
                    refused = true;
            }
        }
        if (refused)
            return std::unexpected(std::string("Pull request search must be at most 256 characters without control characters."));
        // Trimming follows the checks, so edge spaces count towards the 256. A search of spaces
        // alone leaves `query.search` unset, and `pr_list_arguments` then adds no "--search".
        std::string trimmed(utf8::trim_white_space(*search));
        if (!trimmed.empty())
            query.search = std::move(trimmed);
    }
    return query;
}

std::vector<std::string> pr_list_arguments(const std::string& repository, const PrListQuery& query)
{
    // The host is put before owner/repository so that `gh` asks this host whatever its own default
    // host is.
    std::vector<std::string> arguments { "pr", "list", "--repo", fmt::format("{}/{}", github::github_host, repository), "--state",
        query.state, "--limit", std::to_string(query.limit), "--json", pr_list_fields };
    if (query.search) {
        arguments.emplace_back("--search");
        arguments.push_back(*query.search);
    }
    return arguments;
}

asio::awaitable<std::expected<std::vector<PullRequestSummary>, std::string>> list_pull_requests(std::string cwd,
    std::string repository, std::optional<std::string> search, std::optional<std::string> state, std::optional<std::uint64_t> limit)
{
    auto query = pr_list_query(repository, search, state, limit);
    if (!query)
        co_return std::unexpected(std::move(query).error());
    std::expected<fs::path, std::string> project;
    try {
        // `project_for_pr_list` runs Git and reads the file system, so it goes through
        // `run_blocking` instead of holding up the coroutine's thread. The lambda captures copies,
        // and an exception from the task becomes an ordinary error sentence.
        auto pending = run_blocking([cwd, repository] { return project_for_pr_list(cwd, repository); });
        project = co_await std::move(pending);
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
    // The folder itself is not used further. The call serves as a check that the project's origin
    // still is `repository` before `gh` is looked up.
    if (!project)
        co_return std::unexpected(std::move(project).error());
    auto locating = github::github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh)
        co_return std::unexpected(std::move(gh).error());
    auto asking = run_github_json(*gh, pr_list_arguments(repository, *query));
    auto answer = co_await std::move(asking);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    co_return pr_summaries_from_json(repository, *answer, query->limit);
}

// Checks the number before `repository_info`, so a zero costs no `gh` run. The overload repeats
// the checks because it can also be called directly.
asio::awaitable<std::expected<PullRequest, std::string>> view_pull_request(fs::path gh, std::string repository, std::uint64_t number)
{
    if (auto valid = validate_repository(repository); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (number == 0)
        co_return std::unexpected(std::string("Pull request number must be positive."));
    auto reading = repository_info(gh, repository);
    auto info = co_await std::move(reading);
    if (!info)
        co_return std::unexpected(std::move(info).error());
    auto viewing = view_pull_request(std::move(gh), std::move(repository), number, std::move(*info));
    co_return co_await std::move(viewing);
}

asio::awaitable<std::expected<PullRequest, std::string>> view_pull_request(fs::path gh, std::string repository, std::uint64_t number, RepositoryInfo info)
{
    if (auto valid = validate_repository(repository); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (number == 0)
        co_return std::unexpected(std::string("Pull request number must be positive."));
    // "--" ends the options, so the number after it can only be read as the pull request to show.
    auto asking = run_github_json(gh, { "pr", "view", "--repo", repository, "--json", pr_fields, "--", std::to_string(number) });
    auto answer = co_await std::move(asking);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    co_return pull_request_from_json(repository, *answer, info);
}

asio::awaitable<std::expected<std::optional<PullRequest>, std::string>> find_pull_request(
    fs::path gh, std::string repository, std::string source_branch, std::optional<std::string> target_branch)
{
    if (auto valid = validate_repository(repository); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (auto valid = validate_ref(source_branch, "Branch"); !valid)
        co_return std::unexpected(std::move(valid).error());
    // An absent target is fine here: the overload replaces it with the default branch from the
    // repository information.
    if (target_branch) {
        if (auto valid = validate_ref(*target_branch, "Base branch"); !valid)
            co_return std::unexpected(std::move(valid).error());
    }
    auto reading = repository_info(gh, repository);
    auto info = co_await std::move(reading);
    if (!info)
        co_return std::unexpected(std::move(info).error());
    auto finding = find_pull_request(std::move(gh), std::move(repository), std::move(source_branch), std::move(target_branch), std::move(*info));
    co_return co_await std::move(finding);
}

asio::awaitable<std::expected<std::optional<PullRequest>, std::string>> find_pull_request(
    fs::path gh, std::string repository, std::string source_branch, std::optional<std::string> target_branch, RepositoryInfo info)
{
    if (auto valid = validate_repository(repository); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (auto valid = validate_ref(source_branch, "Branch"); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (target_branch) {
        if (auto valid = validate_ref(*target_branch, "Base branch"); !valid)
            co_return std::unexpected(std::move(valid).error());
    }
    std::string base = target_branch.value_or(info.default_branch);
    // `base` is checked again in there, which also covers a default branch name that came from
    // GitHub.
    auto searching = search_open_pull_requests(gh, repository, source_branch, base);
    auto answer = co_await std::move(searching);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    co_return open_pull_request_in(*answer, repository, source_branch, base, info);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> search_open_pull_requests(
    fs::path gh, std::string repository, std::string source_branch, std::string target_branch)
{
    if (auto valid = validate_repository(repository); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (auto valid = validate_ref(source_branch, "Branch"); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (auto valid = validate_ref(target_branch, "Base branch"); !valid)
        co_return std::unexpected(std::move(valid).error());
    // "--head" matches the branch name alone, so a fork's branch of the same name can be in the
    // answer too. That is why several rows are asked for and `open_pull_request_in` compares the
    // owner.
    auto asking = run_github_json(gh, { "pr", "list", "--repo", repository, "--state", "open", "--head", source_branch, "--base", target_branch,
                                          "--limit", "20", "--json", pr_fields });
    auto answer = co_await std::move(asking);
    co_return answer;
}

// Three outcomes: an error when the answer or a row reached before a match cannot be read, an
// empty optional when no row fits, else the first fitting pull request.
std::expected<std::optional<PullRequest>, std::string> open_pull_request_in(const nlohmann::json& answer, const std::string& repository,
    const std::string& source_branch, const std::string& target_branch, const RepositoryInfo& info)
{
    if (!answer.is_array())
        return std::unexpected(std::string("GitHub returned an invalid pull request list."));
    for (const auto& element : answer) {
        auto pull = pull_request_from_json(repository, element, info);
        if (!pull)
            return std::unexpected(std::move(pull).error());
        // For "acme/app" and branch "fix", a row whose head owner is "other" is passed over and
        // one owned by "acme" is returned. No head commit is expected here, so `std::nullopt`
        // leaves that comparison out.
        if (ensure_pull_request_identity(*pull, repository, source_branch, target_branch, std::nullopt))
            return std::optional<PullRequest>(std::move(*pull));
    }
    return std::optional<PullRequest> {};
}

}
