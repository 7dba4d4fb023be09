/*
 * Merges a pull request or takes it out of draft by running gh, and returns the pull request as
 * read back afterwards. Both operations are coroutines of one shape: settle the arguments and the
 * gh path, take the mutation guard, read the repository and the pull request, refuse on the first
 * rule that fails, run one changing command, then read again. The reads come after the guard and
 * the head is compared with the commit the caller saw, so a decision rests on current data.
 * Failures travel as error strings, and an early return leaves GitHub unchanged up to the point
 * where the changing command starts.
 */
#include "git/github_pr/merging.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "git/github/cli.hpp"
#include "git/github_pr/context.hpp"
#include "git/github_pr/mutation.hpp"
#include "git/github_pr/publishing.hpp"
#include "git/github_pr/pull_requests.hpp"
#include "git/github_pr/runners.hpp"

namespace tavrin_vazi_lib::github_pr {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr auto gh_deadline = std::chrono::seconds(120);

// Exact, case-sensitive match; any other value, an empty string included, counts as no write
// access.
bool may_write(const std::string& permission) { return permission == "admin" || permission == "maintain" || permission == "write"; }

// The lookup blocks, so it runs on a worker while the coroutine waits. An exception from the
// worker becomes an error string, which lets callers handle it like an ordinary refusal.
asio::awaitable<std::expected<fs::path, std::string>> top_folder(std::string cwd)
{
    try {
        auto selecting = run_blocking([cwd = std::move(cwd)] { return selected_repository(cwd); });
        auto top = co_await std::move(selecting);
        co_return top;
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
}

}

// Builds the gh arguments without running anything. For repository o/r, number 7, method squash
// and automatic set, the result is: pr merge --repo o/r --squash --match-head-commit
// <expected_head> --auto -- 7.
std::expected<std::vector<std::string>, std::string> merge_args(
    const std::string& repository, std::uint64_t number, const std::string& method, const std::string& expected_head, bool automatic)
{
    if (auto valid = validate_repository(repository); !valid)
        return std::unexpected(std::move(valid).error());
    if (!full_commit_id(expected_head))
        return std::unexpected(std::string("Expected HEAD must be a full 40-character Git commit ID."));
    std::string option;
    if (method == "squash")
        option = "--squash";
    else if (method == "merge")
        option = "--merge";
    else if (method == "rebase")
        option = "--rebase";
    else
        return std::unexpected(std::string("Merge method must be squash, merge, or rebase."));
    if (number == 0)
        return std::unexpected(std::string("Pull request number must be positive."));
    // --match-head-commit has GitHub refuse the merge if the head is no longer this commit, which
    // covers a push that lands between the caller's own head comparison and the merge.
    std::vector<std::string> arguments { "pr", "merge", "--repo", repository, option, "--match-head-commit", expected_head };
    if (automatic)
        arguments.push_back("--auto");
    // Ends the options, so what follows is read as a positional argument.
    arguments.push_back("--");
    arguments.push_back(std::to_string(number));
    return arguments;
}

asio::awaitable<std::expected<PullRequest, std::string>> github_pr_merge(
    std::string cwd, std::string repository, std::uint64_t number, std::string method, std::string expected_head, bool automatic)
{
    auto selecting = top_folder(std::move(cwd));
    auto top = co_await std::move(selecting);
    if (!top)
        co_return std::unexpected(std::move(top).error());
    auto locating = github::github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh)
        co_return std::unexpected(std::move(gh).error());
    // The lock table keeps every key for good, so only a valid name may become one.
    if (auto valid = validate_repository(repository); !valid)
        co_return std::unexpected(std::move(valid).error());
    // Taken before the reads below and held until the coroutine returns, so the checks and the
    // merge happen under the same guard.
    auto acquiring = acquire_mutation_guard(top->string(), repository);
    auto guard = co_await std::move(acquiring);
    if (!guard)
        co_return std::unexpected(std::move(guard).error());

    // The repository is read once, under the guard; the pull request's reads and the permission use it.
    if (number == 0)
        co_return std::unexpected(std::string("Pull request number must be positive."));
    auto reading = repository_info(*gh, repository);
    auto info = co_await std::move(reading);
    if (!info)
        co_return std::unexpected(std::move(info).error());
    auto viewing = view_pull_request(*gh, repository, number, *info);
    auto pull = co_await std::move(viewing);
    if (!pull)
        co_return std::unexpected(std::move(pull).error());
    // The format of expected_head is not tested until merge_args; here it only has to equal the
    // head just read.
    if (pull->head_oid != expected_head)
        co_return std::unexpected(std::string("The pull request head changed. Refresh and review the new commit before merging."));
    // An unknown method name is normally refused here, with this message, before merge_args sees
    // it.
    if (std::find(pull->merge_methods.begin(), pull->merge_methods.end(), method) == pull->merge_methods.end())
        co_return std::unexpected(fmt::format("The repository does not allow {} merges.", method));
    if (!may_write(info->permission))
        co_return std::unexpected(std::string("Your GitHub account does not have permission to merge this pull request."));
    // Only a definite conflict is refused at this point. Any other mergeable value passes on, and
    // for an immediate merge can_merge then decides.
    if (pull->state != "OPEN" || pull->is_draft || pull->mergeable == "CONFLICTING")
        co_return std::unexpected(std::string("Only an open, non-draft pull request without merge conflicts can be merged."));
    // The two modes have separate conditions: an automatic merge needs the repository's permission
    // but not can_merge, since it may wait for checks or reviews, while an immediate one needs
    // can_merge now.
    if (automatic && !pull->auto_merge_allowed)
        co_return std::unexpected(std::string("This repository does not allow automatic merging."));
    if (!automatic && !pull->can_merge)
        co_return std::unexpected(std::string("This pull request is not currently mergeable. Refresh its checks and review status before merging."));
    auto arguments = merge_args(repository, number, method, expected_head, automatic);
    if (!arguments)
        co_return std::unexpected(std::move(arguments).error());
    auto command = github::github_command(*gh);
    for (auto& argument : *arguments)
        command.arg(std::move(argument));
    auto merging = run_bounded_command(std::move(command), gh_deadline, *guard, "GitHub pull request merge");
    if (auto merged = co_await std::move(merging); !merged)
        co_return std::unexpected(std::move(merged).error());
    // With --auto the pull request may still be open in this answer. An error here is returned as
    // it is, although the merge command has already succeeded.
    auto rereading = view_pull_request(*gh, repository, number, *info);
    auto after = co_await std::move(rereading);
    co_return after;
}

asio::awaitable<std::expected<PullRequest, std::string>> github_pr_ready(
    std::string cwd, std::string repository, std::uint64_t number, std::string expected_head)
{
    // The folder must resolve to a repository, but its path is not used further: this operation
    // changes nothing in the checkout.
    auto selecting = top_folder(std::move(cwd));
    if (auto top = co_await std::move(selecting); !top)
        co_return std::unexpected(std::move(top).error());
    if (auto valid = validate_repository(repository); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (!full_commit_id(expected_head))
        co_return std::unexpected(std::string("Expected HEAD must be a full 40-character Git commit ID."));
    if (number == 0)
        co_return std::unexpected(std::string("Pull request number must be positive."));
    auto locating = github::github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh)
        co_return std::unexpected(std::move(gh).error());
    // No folder is given, so the guard is asked for by repository name alone.
    auto acquiring = acquire_mutation_guard(std::nullopt, repository);
    auto guard = co_await std::move(acquiring);
    if (!guard)
        co_return std::unexpected(std::move(guard).error());

    auto reading = repository_info(*gh, repository);
    auto info = co_await std::move(reading);
    if (!info)
        co_return std::unexpected(std::move(info).error());
    // The raw JSON is fetched here because the author's login is taken from it below, besides the
    // record built from it.
    auto asking = run_github_json(*gh, { "pr", "view", "--repo", repository, "--json", pr_fields, "--", std::to_string(number) });
    auto answer = co_await std::move(asking);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    auto pull = pull_request_from_json(repository, *answer, *info);
    if (!pull)
        co_return std::unexpected(std::move(pull).error());
    if (pull->head_oid != expected_head)
        co_return std::unexpected(std::string("The pull request head changed. Refresh and review the new commit before marking it ready."));
    // A pull request that is already out of draft is an error, not a silent success.
    if (pull->state != "OPEN" || !pull->is_draft)
        co_return std::unexpected(std::string("Only an open draft pull request can be marked ready for review."));
    // Asks which account gh is signed in as, for the comparison with the author.
    auto asking_user = run_github_json(*gh, { "api", "--method", "GET", "--", "user" });
    auto user = co_await std::move(asking_user);
    if (!user)
        co_return std::unexpected(std::move(user).error());
    std::string viewer = user->is_object() && user->contains("login") && (*user)["login"].is_string() ? (*user)["login"].get<std::string>() : "";
    auto author_pointer = nlohmann::json::json_pointer("/author/login");
    std::string author = answer->contains(author_pointer) && (*answer)[author_pointer].is_string() ? (*answer)[author_pointer].get<std::string>() : "";
    // A missing or non-string login becomes an empty string above; without the empty test, two
    // missing logins could pass as the same person.
    bool own = !viewer.empty() && same_repository(viewer, author);
    // Either condition is enough: an author with only "read" permission may mark their own draft
    // ready, and a "write" collaborator may do so for anyone's.
    if (!may_write(info->permission) && !own)
        co_return std::unexpected(std::string("Only the pull request author or a repository collaborator with write permission can mark this draft ready."));
    auto command = github::github_command(*gh);
    for (const auto& argument : { std::string("pr"), std::string("ready"), std::string("--repo"), repository, std::string("--"), std::to_string(number) })
        command.arg(argument);
    auto readying = run_bounded_command(std::move(command), gh_deadline, *guard, "GitHub draft update");
    if (auto readied = co_await std::move(readying); !readied)
        co_return std::unexpected(std::move(readied).error());
    // Reads the new state for the caller; a failure here does not mean the draft was left
    // unchanged.
    auto rereading = view_pull_request(*gh, repository, number, *info);
    auto after = co_await std::move(rereading);
    co_return after;
}

}
