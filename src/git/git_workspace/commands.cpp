/*
 * Connects the Git tab's command names to the blocking functions that do the work. A handler
 * decodes its arguments, and those that change the repository then wait for its lock and move both
 * the arguments and the lock's guard into a blocking job. The job's result goes through answer to
 * become the command's reply. The snapshot handler takes no lock itself, and the revert and remote
 * commands are added by their own registration functions.
 */
#include "git/git_workspace/commands.hpp"

#include <optional>
#include <string>

#include "git/git_workspace/branch.hpp"
#include "git/git_workspace/commit.hpp"
#include "git/git_workspace/remote_commands.hpp"
#include "git/git_workspace/repository_lock.hpp"
#include "git/git_workspace/revert_commands.hpp"
#include "git/git_workspace/snapshot.hpp"
#include "git/git_workspace/stage.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::git_workspace {

using namespace command_helpers;

// The handlers run long after this function has returned, so each captures its own copy of limits
// rather than a reference to the parameter.
void register_commands(CommandRegistry& registry, GitWorkspaceLimits limits)
{
    // Takes no repository lock here, unlike the handlers below, so this handler does not wait for
    // a running stage, commit or branch change before it starts its job.
    registry.add_task("git_workspace_snapshot", [limits](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_RUN_BLOCKING("Git workspace inspection failed: {}",
            [cwd = std::move(*cwd), limits] { return answer(snapshot_sync(cwd, limits)); });
    });
    registry.add_task("git_workspace_stage", [limits](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        // An absent path is passed on as an empty optional, which keeps "no path given" distinct
        // from an empty string.
        TAVRIN_DECODE(path, call.optional<std::string>("path"));
        TAVRIN_DECODE(unstage, call.required<bool>("unstage"));
        // The expected head and branch are optional for staging and commits, which leaves room for
        // a repository without commits or with a detached HEAD, where there is no value to send.
        TAVRIN_DECODE(expected_head, call.optional<std::string>("expectedHeadOid"));
        TAVRIN_DECODE(expected_branch, call.optional<std::string>("expectedBranch"));
        // The lock is requested with cwd before cwd is moved into the job below; swapping the two
        // would ask for the lock with a moved-from string.
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        // The job owns the guard: the lock is held until the work ends, even when nobody
        // awaits the answer any more.
        TAVRIN_RUN_BLOCKING("Git staging task failed: {}",
            [cwd = std::move(*cwd), path = std::move(*path), unstage = *unstage,
                expected_head = std::move(*expected_head), expected_branch = std::move(*expected_branch), limits,
                guard = std::move(*guard)]() mutable {
                // Moving the guard into a local ties the release to the end of this call, after
                // the answer is built, and not to whenever the lambda object is destroyed. The
                // move is why the lambda must be mutable.
                auto held = std::move(guard);
                return answer(stage_sync(cwd, path, unstage, expected_head, expected_branch, limits));
            });
    });
    registry.add_task("git_workspace_commit", [limits](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(message, call.required<std::string>("message"));
        TAVRIN_DECODE(staged_only, call.required<bool>("stagedOnly"));
        TAVRIN_DECODE(expected_head, call.optional<std::string>("expectedHeadOid"));
        TAVRIN_DECODE(expected_branch, call.optional<std::string>("expectedBranch"));
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        // The arguments are moved into the job, not referenced, so it does not depend on this
        // coroutine's locals while it runs on another thread.
        TAVRIN_RUN_BLOCKING("Git commit task failed: {}",
            [cwd = std::move(*cwd), message = std::move(*message), staged_only = *staged_only,
                expected_head = std::move(*expected_head), expected_branch = std::move(*expected_branch), limits,
                guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                // The message arrives as typed; commit_sync trims it and refuses a blank one.
                return answer(commit_sync(cwd, message, staged_only, expected_head, expected_branch, limits));
            });
    });
    registry.add_task("git_workspace_branch", [limits](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(name, call.required<std::string>("name"));
        TAVRIN_DECODE(create, call.required<bool>("create"));
        // Required here, unlike for staging and commits: branch_sync compares both with the real
        // checkout and refuses a detached HEAD or a repository without commits, so an absent value
        // could not match.
        TAVRIN_DECODE(expected_head, call.required<std::string>("expectedHeadOid"));
        TAVRIN_DECODE(expected_branch, call.required<std::string>("expectedBranch"));
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Git branch task failed: {}",
            [cwd = std::move(*cwd), name = std::move(*name), create = *create,
                expected_head = std::move(*expected_head), expected_branch = std::move(*expected_branch), limits,
                guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                // name and the two expected values are all strings, so the compiler would not
                // notice them being swapped; keep them in branch_sync's order.
                return answer(branch_sync(cwd, name, create, expected_head, expected_branch, limits));
            });
    });
    // Both groups share these limits. The remote commands also take network limits, which stay at
    // their default here.
    register_revert_commands(registry, limits);
    register_remote_commands(registry, limits);
}

}
