/*
 * Registers the Git tab's fetch, pull and push commands. Each handler decodes its arguments, waits
 * for the repository's lock, and hands everything with the lock's guard to a blocking job that
 * calls the matching sync function. The lock is thus held for the whole network exchange, and a
 * failure to get it ends the command before any job starts.
 */
#include "git/git_workspace/remote_commands.hpp"

#include <string>

#include "git/git_workspace/repository_lock.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::git_workspace {

using namespace command_helpers;

// Both limit sets are captured by value, since the handlers are called after this function has
// returned. limits is the set the local commands use as well; network is passed only to the
// functions that talk to a remote.
void register_remote_commands(CommandRegistry& registry, GitWorkspaceLimits limits, GitNetworkLimits network)
{
    registry.add_task("git_workspace_fetch", [limits, network](CommandInvocation call) -> CommandTask {
        // A fetch is asked for with the folder alone: the caller states no expected head, branch
        // or remote.
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Git fetch task failed: {}",
            [cwd = std::move(*cwd), limits, network, guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                return answer(fetch_sync(cwd, limits, network));
            });
    });
    registry.add_task("git_workspace_pull", [limits, network](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        // All four expectations are required, so a pull cannot be requested without saying which
        // commit, branch and remote the caller was looking at.
        TAVRIN_DECODE(expected_head, call.required<std::string>("expectedHeadOid"));
        TAVRIN_DECODE(expected_branch, call.required<std::string>("expectedBranch"));
        TAVRIN_DECODE(remote_url, call.required<std::string>("expectedRemoteUrl"));
        TAVRIN_DECODE(repository, call.required<std::string>("expectedRepository"));
        // cwd is read here and moved away below, so the lock request has to stay ahead of the job.
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Git pull task failed: {}",
            [cwd = std::move(*cwd), expected_head = std::move(*expected_head),
                expected_branch = std::move(*expected_branch), remote_url = std::move(*remote_url),
                repository = std::move(*repository), limits, network, guard = std::move(*guard)]() mutable {
                // The local takes over the guard, so the lock is released when this call returns,
                // after pull_sync has finished and its answer is built.
                auto held = std::move(guard);
                // Four neighbouring arguments are strings, so a swapped pair would still compile;
                // the order must follow pull_sync's parameters.
                return answer(
                    pull_sync(cwd, expected_head, expected_branch, remote_url, repository, limits, network));
            });
    });
    registry.add_task("git_workspace_push", [limits, network](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        // The keys here are "headOid" and "branch", not the "expectedHeadOid" and "expectedBranch"
        // of a pull, so the two argument sets are not interchangeable.
        TAVRIN_DECODE(head_oid, call.required<std::string>("headOid"));
        TAVRIN_DECODE(branch, call.required<std::string>("branch"));
        TAVRIN_DECODE(remote_url, call.required<std::string>("expectedRemoteUrl"));
        TAVRIN_DECODE(repository, call.required<std::string>("expectedRepository"));
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Git push task failed: {}",
            [cwd = std::move(*cwd), head_oid = std::move(*head_oid), branch = std::move(*branch),
                remote_url = std::move(*remote_url), repository = std::move(*repository), limits, network,
                guard = std::move(*guard)]() mutable {
                // Same hand-over as in the pull: the guard must outlive push_sync, or another
                // command could change the repository during the push.
                auto held = std::move(guard);
                return answer(push_sync(cwd, head_oid, branch, remote_url, repository, limits, network));
            });
    });
}

}
