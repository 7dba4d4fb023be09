/*
 * Registers seven commands that create, recreate, inspect, merge, remove and apply worktrees and
 * set a thread's applied baseline. A handler first decodes its arguments by name, then waits for
 * the project's repository lock, then moves the decoded values and the lock's guard into a job for
 * the blocking pool. Status is the exception: it takes no lock. The Git work happens in the
 * functions the jobs call, and the handlers turn its outcome into an answer or a failure.
 */
#include "git/project_git/worktree_commands.hpp"

#include <fmt/format.h>

#include "git/git_workspace/repository_lock.hpp"
#include "git/project_git/worktree_apply.hpp"
#include "git/project_git/worktree_create.hpp"
#include "git/project_git/worktree_merge.hpp"
#include "git/project_git/worktree_remove.hpp"
#include "git/project_git/worktree_status.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

using namespace command_helpers;
using git_workspace::hold_repository;


// Wraps the reason from release_qa::app_data_dir in a sentence that can be shown as the command's
// error. Creation, recreation and removal call it before they ask for the lock, so the repository
// is not held while the folder is looked up.
std::expected<std::filesystem::path, std::string> application_data()
{
    auto data = release_qa::app_data_dir();
    if (!data)
        return std::unexpected(fmt::format("Could not locate Tavrin Zedi's application data: {}", data.error()));
    return *data;
}

}

// The command names and argument keys are the contract with the caller, so renaming one here
// breaks whoever sends it. The handlers capture nothing and keep no state between calls; what a
// job needs must travel in its own captures.
void register_worktree_commands(CommandRegistry& registry)
{
    registry.add_task("worktree_create", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(project_path, call.required<std::string>("projectPath"));
        TAVRIN_DECODE(label, call.required<std::string>("label"));
        TAVRIN_DECODE(data, application_data());
        // The lock is requested while project_path still holds its text. The move into the job
        // comes after the wait, and swapping the two would ask for the lock of a moved-from
        // string.
        auto holding = hold_repository(*project_path);
        auto guard = co_await std::move(holding);
        // When the lock cannot be had, its error is the answer and no Git work starts.
        if (!guard)
            co_return fail(std::move(guard).error());
        // The job owns the guard: the lock is held until the work ends, even when nobody
        // awaits the answer any more.
        TAVRIN_RUN_BLOCKING("Worktree creation task failed: {}",
            [project_path = std::move(*project_path), label = std::move(*label), data = std::move(*data),
                guard = std::move(*guard)]() mutable {
                // Moving the guard into a local ties its release to the end of this call instead
                // of the closure's destruction. Locals are destroyed after the return value is
                // built, so the answer is complete before the lock goes. This move is also why the
                // lambda has to be mutable.
                auto held = std::move(guard);
                return answer(worktree_create_sync(project_path, label, data));
            });
    });
    // Takes the name of an existing branch in addition to the label. The label shapes just the new
    // folder's name here, so it need not match the one the branch was created with.
    registry.add_task("worktree_recreate", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(project_path, call.required<std::string>("projectPath"));
        TAVRIN_DECODE(branch, call.required<std::string>("branch"));
        TAVRIN_DECODE(label, call.required<std::string>("label"));
        TAVRIN_DECODE(data, application_data());
        auto holding = hold_repository(*project_path);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Worktree recreation task failed: {}",
            [project_path = std::move(*project_path), branch = std::move(*branch), label = std::move(*label),
                data = std::move(*data), guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                return answer(worktree_recreate_sync(project_path, branch, label, data));
            });
    });
    // Without the lock, this can run while another command's job is changing the same project, so
    // the answer is a snapshot that may already be outdated when it arrives.
    registry.add_task("worktree_status", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(project_path, call.required<std::string>("projectPath"));
        TAVRIN_DECODE(worktree_path, call.required<std::string>("worktreePath"));
        TAVRIN_DECODE(branch, call.required<std::string>("branch"));
        TAVRIN_DECODE(base_commit, call.required<std::string>("baseCommit"));
        TAVRIN_RUN_BLOCKING("Worktree status task failed: {}",
            [project_path = std::move(*project_path), worktree_path = std::move(*worktree_path),
                branch = std::move(*branch), base_commit = std::move(*base_commit)] {
                // The read budget is created inside the job, when it starts running, not when the
                // command comes in.
                return answer(
                    worktree_status_with_read(GitReadBudget::fresh(), project_path, worktree_path, branch, base_commit));
            });
    });
    // The two expected values carry what the caller last saw of the source project.
    // worktree_merge_job compares them with the repository while the lock is held, so a change
    // made during the wait for the lock is noticed.
    registry.add_task("worktree_merge_branch", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(project_path, call.required<std::string>("projectPath"));
        TAVRIN_DECODE(worktree_path, call.required<std::string>("worktreePath"));
        TAVRIN_DECODE(branch, call.required<std::string>("branch"));
        TAVRIN_DECODE(safety_id, call.required<std::string>("safetyId"));
        TAVRIN_DECODE(expected_branch, call.required<std::string>("expectedSourceBranch"));
        TAVRIN_DECODE(expected_head, call.required<std::string>("expectedSourceHeadOid"));
        auto holding = hold_repository(*project_path);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Worktree merge task failed: {}",
            [thread_id = std::move(*thread_id), project_path = std::move(*project_path),
                worktree_path = std::move(*worktree_path), branch = std::move(*branch),
                safety_id = std::move(*safety_id), expected_branch = std::move(*expected_branch),
                expected_head = std::move(*expected_head), guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                return answer(worktree_merge_job(
                    thread_id, project_path, worktree_path, branch, safety_id, expected_branch, expected_head));
            });
    });
    // The thread and the expected branch commit may be left out. The two flags are required, so
    // leaving one out does not silently pick a default for a deletion.
    registry.add_task("worktree_remove", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.optional<std::string>("threadId"));
        TAVRIN_DECODE(project_path, call.required<std::string>("projectPath"));
        TAVRIN_DECODE(worktree_path, call.required<std::string>("worktreePath"));
        TAVRIN_DECODE(branch, call.required<std::string>("branch"));
        TAVRIN_DECODE(force, call.required<bool>("force"));
        TAVRIN_DECODE(delete_branch, call.required<bool>("deleteBranch"));
        TAVRIN_DECODE(expected_oid, call.optional<std::string>("expectedRetainedBranchOid"));
        TAVRIN_DECODE(data, application_data());
        // The values are matched to the members by position, and neighbouring ones are strings, so
        // a swapped pair would still compile. From here on project_path is moved from, which is
        // why the lock is requested with request.project_path.
        WorktreeRemoveRequest request { std::move(*thread_id), std::move(*project_path), std::move(*worktree_path),
            std::move(*branch), *force, *delete_branch, std::move(*expected_oid) };
        auto holding = hold_repository(request.project_path);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        // The managed folder must be the same "worktrees" folder under the application's data in
        // which creation places its worktrees; the two names have to change together.
        TAVRIN_RUN_BLOCKING("Worktree removal task failed: {}",
            [request = std::move(request), managed = *data / "worktrees", guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                return answer(worktree_remove_sync(request, managed));
            });
    });
    // Unlike the merge, this asks for no expected source branch or head; the base commit and the
    // safety id go to the job as given.
    registry.add_task("worktree_apply_to_source", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(project_path, call.required<std::string>("projectPath"));
        TAVRIN_DECODE(worktree_path, call.required<std::string>("worktreePath"));
        TAVRIN_DECODE(base_commit, call.required<std::string>("baseCommit"));
        TAVRIN_DECODE(safety_id, call.required<std::string>("safetyId"));
        auto holding = hold_repository(*project_path);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Worktree apply task failed: {}",
            [thread_id = std::move(*thread_id), project_path = std::move(*project_path),
                worktree_path = std::move(*worktree_path), base_commit = std::move(*base_commit),
                safety_id = std::move(*safety_id), guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                return answer(worktree_apply_job(thread_id, project_path, worktree_path, base_commit, safety_id));
            });
    });
    registry.add_task("worktree_set_applied_baseline", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(project_path, call.required<std::string>("projectPath"));
        TAVRIN_DECODE(baseline, call.required<std::string>("baseline"));
        auto holding = hold_repository(*project_path);
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(std::move(guard).error());
        TAVRIN_RUN_BLOCKING("Worktree baseline task failed: {}",
            [thread_id = std::move(*thread_id), project_path = std::move(*project_path),
                baseline = std::move(*baseline), guard = std::move(*guard)]() mutable {
                auto held = std::move(guard);
                // The project comes before the thread in this call, the reverse of the merge and
                // apply jobs. Both are strings, so the compiler would not catch a mix-up.
                auto tree = set_worktree_applied_baseline_sync(project_path, thread_id, baseline);
                if (!tree)
                    return fail(std::move(tree).error());
                return CommandResult(nlohmann::json(std::move(*tree)));
            });
    });
}

}
