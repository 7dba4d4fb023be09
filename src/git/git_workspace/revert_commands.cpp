/*
 * Registers four commands on the command registry: a preview and a confirmed revert for a single
 * path, and the same pair for the whole checkout. Each handler decodes its arguments, fetches the
 * shared confirmation stores, waits for the repository lock and then runs the matching blocking
 * function on a worker. A preview and its revert are separate calls with the lock released in
 * between, so what links them is the token, which the revert receives as `expectedToken` and looks
 * up in the same stores.
 */
#include "git/git_workspace/revert_commands.hpp"

#include <string>

#include "git/git_workspace/repository_lock.hpp"
#include "git/git_workspace/revert.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::git_workspace {

using namespace command_helpers;

void register_revert_commands(CommandRegistry& registry, GitWorkspaceLimits limits, BulkRevertLimits bounds)
{
    // Each body holds the repository lock for its whole run; the job owns the guard, so the
    // lock is held until the work ends even when nobody awaits the answer any more.
    registry.add_task("git_workspace_revert_preview", [limits](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        // The shared pointer is copied into the worker's closure, so the stores outlive the job
        // whatever happens to the invocation.
        auto confirmations = revert_confirmations(call.state());
        // The lock is requested while `cwd` still holds its text; the closure below moves the
        // string out, so this can't come later.
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Git revert preview failed: {}",
            [cwd = std::move(*cwd), path = std::move(*path), limits, confirmations, guard = std::move(*guard)]() mutable {
                // Moving the guard into a local ties the unlock to the end of this body instead of
                // the destruction of the closure. The local is destroyed only after the answer has
                // been built. The closure is `mutable` because this move changes its captured
                // guard.
                auto held = std::move(guard);
                return answer(revert_preview_sync(*confirmations, cwd, path, limits));
            });
    });
    registry.add_task("git_workspace_revert", [limits](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_DECODE(token, call.required<std::string>("expectedToken"));
        auto confirmations = revert_confirmations(call.state());
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        // The token travels unchecked to `revert_sync`, so it is redeemed with the lock already
        // held.
        TAVRIN_RUN_BLOCKING("Git revert task failed: {}",
            [cwd = std::move(*cwd), path = std::move(*path), token = std::move(*token), limits, confirmations,
                guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                return answer(revert_sync(*confirmations, cwd, path, token, limits));
            });
    });
    registry.add_task("git_workspace_revert_all_preview", [limits, bounds](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        auto confirmations = revert_confirmations(call.state());
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Git bulk revert preview failed: {}",
            [cwd = std::move(*cwd), limits, bounds, confirmations, guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                // `bounds` limits the inspection and `limits` is the general workspace setting;
                // the two bulk functions take them in this order.
                return answer(revert_all_preview_sync(*confirmations, cwd, bounds, limits));
            });
    });
    registry.add_task("git_workspace_revert_all", [limits, bounds](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(token, call.required<std::string>("expectedToken"));
        auto confirmations = revert_confirmations(call.state());
        auto holding = hold_repository(*cwd);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Git bulk revert task failed: {}",
            [cwd = std::move(*cwd), token = std::move(*token), limits, bounds, confirmations,
                guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                // The token has to come from the bulk preview, since a single-path token lives in
                // the other store and isn't found here.
                return answer(revert_all_sync(*confirmations, cwd, token, bounds, limits));
            });
    });
}

}
