#include "git/github_pr/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "git/github/cli.hpp"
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
    try {
        auto pending = run_blocking([cwd = std::move(cwd)] { return selected_repository(cwd); });
        auto selected = co_await std::move(pending);
        if (!selected)
            co_return std::unexpected(std::move(selected).error());
        co_return std::expected<void, std::string> {};
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
}

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("github_pr_list", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(repository, call.required<std::string>("repository"));
        TAVRIN_DECODE(search, call.optional<std::string>("search"));
        TAVRIN_DECODE(state, call.optional<std::string>("state"));
        TAVRIN_DECODE(limit, call.optional<std::uint64_t>("limit"));
        auto listing = list_pull_requests(std::move(*cwd), std::move(*repository), std::move(*search), std::move(*state), *limit);
        auto listed = co_await std::move(listing);
        if (!listed)
            co_return fail(std::move(listed).error());
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& summary : *listed)
            rows.push_back(to_json(summary));
        co_return answer_value(rows);
    });
    registry.add_task("github_pr_view", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(repository, call.required<std::string>("repository"));
        TAVRIN_DECODE(number, call.required<std::uint64_t>("number"));
        auto checking = check_folder(std::move(*cwd));
        if (auto checked = co_await std::move(checking); !checked)
            co_return fail(std::move(checked).error());
        auto locating = github::github_cli_path();
        auto gh = co_await std::move(locating);
        if (!gh)
            co_return fail(std::move(gh).error());
        auto viewing = view_pull_request(std::move(*gh), std::move(*repository), *number);
        auto viewed = co_await std::move(viewing);
        co_return answer(std::move(viewed));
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
        if (!*found)
            co_return answer_value(nlohmann::json(nullptr));
        co_return answer_value(to_json(**found));
    });
}

}
