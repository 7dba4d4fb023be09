/*
 * Registers the pull-request commands: each handler decodes its named arguments, awaits the
 * function that does the work and turns the outcome into a reply. Viewing and finding check the
 * folder and locate the command-line tool here before they ask anything, while the other handlers
 * pass the folder straight on to their operation. A failure is answered with its text and ends the
 * handler at once, so a later step can rely on the earlier ones having succeeded. The handlers
 * share no state with each other.
 */
#include "git/github_pr/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "git/github/cli.hpp"
#include "git/github_pr/context.hpp"
#include "git/github_pr/creation.hpp"
#include "git/github_pr/merging.hpp"
#include "git/github_pr/pull_requests.hpp"
#include "git/github_pr/records.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::github_pr {

using namespace command_helpers;

namespace {

/// Checks on a blocking worker that `cwd` lies in a Git working tree.
boost::asio::awaitable<std::expected<void, std::string>> check_folder(std::string cwd)
{
    // An exception that comes out of the blocking run is turned into an ordinary error text, so
    // the handlers have one kind of failure to deal with.
    try {
        // The closure owns the path, so the worker does not reach back into this coroutine's frame
        // for it.
        auto pending = run_blocking([cwd = std::move(cwd)] { return selected_repository(cwd); });
        auto selected = co_await std::move(pending);
        if (!selected)
            co_return std::unexpected(std::move(selected).error());
        // Only success matters here: the folder that selected_repository found is dropped, and the
        // handlers do not pass it to the tool.
        co_return std::expected<void, std::string> {};
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
}

}

// The handlers capture nothing, and should stay that way: a coroutine made from a lambda reads its
// captures through the closure, which may be gone by the time it resumes. The invocation is taken
// by value, so it lives in the coroutine's own frame across every co_await.
void register_commands(CommandRegistry& registry)
{
    registry.add_task("github_pr_list", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(repository, call.required<std::string>("repository"));
        TAVRIN_DECODE(search, call.optional<std::string>("search"));
        TAVRIN_DECODE(state, call.optional<std::string>("state"));
        TAVRIN_DECODE(limit, call.optional<std::uint64_t>("limit"));
        // The optional arguments go on as they were decoded, so what an absent search, state or
        // limit means is left to list_pull_requests.
        auto listing = list_pull_requests(std::move(*cwd), std::move(*repository), std::move(*search), std::move(*state), *limit);
        auto listed = co_await std::move(listing);
        if (!listed)
            co_return fail(std::move(listed).error());
        // Made an array explicitly, so that a listing without rows is answered with [] and not
        // with null.
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& summary : *listed)
            rows.push_back(to_json(summary));
        co_return answer_value(rows);
    });
    registry.add_task("github_pr_view", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(repository, call.required<std::string>("repository"));
        TAVRIN_DECODE(number, call.required<std::uint64_t>("number"));
        // The folder comes before the tool, so when both are wrong the folder is what gets
        // reported. The path is moved away here and must not be used further down.
        auto checking = check_folder(std::move(*cwd));
        if (auto checked = co_await std::move(checking); !checked)
            co_return fail(std::move(checked).error());
        auto locating = github::github_cli_path();
        auto gh = co_await std::move(locating);
        if (!gh)
            co_return fail(std::move(gh).error());
        auto viewing = view_pull_request(std::move(*gh), std::move(*repository), *number);
        auto viewed = co_await std::move(viewing);
        // The whole result goes to answer, failure included, where the other handlers take the
        // failure out first and send it through fail.
        co_return answer(std::move(viewed));
    });
    registry.add_task("github_pr_context", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        // No folder check or tool lookup is needed here, because pull_request_context does both
        // itself.
        auto reading = pull_request_context(std::move(*cwd));
        auto context = co_await std::move(reading);
        if (!context)
            co_return fail(std::move(context).error());
        co_return answer_value(to_json(*context));
    });
    registry.add_task("github_pr_branch", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(name, call.required<std::string>("name"));
        TAVRIN_DECODE(expected_head, call.required<std::string>("expectedHeadOid"));
        // The expected head is the commit the caller believes is checked out; create_topic_branch
        // refuses when HEAD is at another one.
        auto creating = create_topic_branch(std::move(*cwd), std::move(*name), std::move(*expected_head));
        auto created = co_await std::move(creating);
        if (!created)
            co_return fail(std::move(created).error());
        // Success carries no data, so the reply is null; a caller that wants the new state has to
        // ask for the context again.
        co_return answer_value(nlohmann::json(nullptr));
    });
    registry.add_task("github_pr_create", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(repository, call.required<std::string>("repository"));
        TAVRIN_DECODE(head, call.required<std::string>("head"));
        TAVRIN_DECODE(base, call.required<std::string>("base"));
        TAVRIN_DECODE(title, call.required<std::string>("title"));
        TAVRIN_DECODE(body, call.required<std::string>("body"));
        TAVRIN_DECODE(draft, call.required<bool>("draft"));
        TAVRIN_DECODE(commit_message, call.optional<std::string>("commitMessage"));
        TAVRIN_DECODE(commit_all, call.required<bool>("commitAll"));
        TAVRIN_DECODE(expected_head, call.required<std::string>("expectedHeadOid"));
        // The members are filled by position and several neighbours are plain strings, so two
        // swapped arguments, such as head and base, would still compile. Keep this order in step
        // with PrCreateRequest.
        PrCreateRequest request { std::move(*cwd), std::move(*repository), std::move(*head), std::move(*base), std::move(*title), std::move(*body),
            *draft, std::move(*commit_message), *commit_all, std::move(*expected_head) };
        auto creating = github_pr_create(std::move(request));
        auto created = co_await std::move(creating);
        if (!created)
            co_return fail(std::move(created).error());
        co_return answer_value(to_json(*created));
    });
    registry.add_task("github_pr_merge", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(repository, call.required<std::string>("repository"));
        TAVRIN_DECODE(number, call.required<std::uint64_t>("number"));
        TAVRIN_DECODE(method, call.required<std::string>("method"));
        TAVRIN_DECODE(expected_head, call.required<std::string>("expectedHeadOid"));
        // The key is "auto", which is a C++ keyword, so the variable needs another name.
        TAVRIN_DECODE(automatic, call.required<bool>("auto"));
        auto merging = github_pr_merge(std::move(*cwd), std::move(*repository), *number, std::move(*method), std::move(*expected_head), *automatic);
        auto merged = co_await std::move(merging);
        if (!merged)
            co_return fail(std::move(merged).error());
        co_return answer_value(to_json(*merged));
    });
    registry.add_task("github_pr_ready", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(repository, call.required<std::string>("repository"));
        TAVRIN_DECODE(number, call.required<std::uint64_t>("number"));
        // As in the branch, creation and merge commands, the caller has to name the head commit it
        // expects.
        TAVRIN_DECODE(expected_head, call.required<std::string>("expectedHeadOid"));
        auto readying = github_pr_ready(std::move(*cwd), std::move(*repository), *number, std::move(*expected_head));
        auto readied = co_await std::move(readying);
        if (!readied)
            co_return fail(std::move(readied).error());
        co_return answer_value(to_json(*readied));
    });
    registry.add_task("github_pr_find", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(repository, call.required<std::string>("repository"));
        TAVRIN_DECODE(branch, call.required<std::string>("branch"));
        auto checking = check_folder(std::move(*cwd));
        if (auto checked = co_await std::move(checking); !checked)
            co_return fail(std::move(checked).error());
        auto locating = github::github_cli_path();
        auto gh = co_await std::move(locating);
        if (!gh)
            co_return fail(std::move(gh).error());
        auto finding = find_pull_request(std::move(*gh), std::move(*repository), std::move(*branch), std::nullopt);
        auto found = co_await std::move(finding);
        if (!found)
            co_return fail(std::move(found).error());
        // There are two layers to tell apart: the outer one says whether the question failed, the
        // inner one whether a pull request was found. Finding none is a success, answered with
        // null.
        if (!*found)
            co_return answer_value(nlohmann::json(nullptr));
        co_return answer_value(to_json(**found));
    });
}

}
