/*
 * Puts three workspace Git commands on the registry: inspection, initialisation and automatic
 * initialisation. Each one decodes its arguments first and then moves them into a blocking job, so
 * the Git work does not run in the coroutine itself. The automatic command has more steps before
 * its job: it checks the switch, finds the application's data folder and takes a lock shared by
 * the whole process, which then travels into the job.
 */
#include "git/project_git/commands.hpp"

#include <chrono>

#include "base/async_mutex.hpp"
#include "git/project_git/auto_initialize.hpp"
#include "git/project_git/workspace_git.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

using namespace command_helpers;
using nlohmann::json;

constexpr std::chrono::seconds lock_wait { 5 };

}

process::AsyncMutex& auto_initialization_lock()
{
    // Built on the first call and shared by every later one, so all callers contend for the same
    // lock whatever folder they ask about.
    static process::AsyncMutex lock;
    return lock;
}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("workspace_git_info", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_RUN_BLOCKING("Git inspection task failed: {}",
            [cwd = std::move(*cwd)] { return answer(workspace_git_info_sync(cwd)); });
    });
    registry.add_task("workspace_git_initialize", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_RUN_BLOCKING("Git initialization task failed: {}",
            [cwd = std::move(*cwd)] { return answer(initialize_workspace_git_sync(cwd)); });
    });
    registry.add_task("workspace_git_auto_initialize", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(enabled, call.required<bool>("enabled"));
        // When switched off, the command answers before it looks up the data folder or waits for
        // the lock, so it cannot fail as busy.
        if (!*enabled)
            co_return json { { "initialized", false } };
        auto data = release_qa::app_data_dir();
        if (!data)
            co_return fail(fmt::format("Could not resolve the normal chat workspace: {}", data.error()));
        auto workspace = *data / "normal-chats";
        auto waited = auto_initialization_lock().try_lock_for(lock_wait);
        auto guard = co_await std::move(waited);
        if (!guard)
            co_return fail("Automatic Git initialization is busy; try again later");
        // The job owns the guard: the lock stays held until the work ends, even when nobody
        // awaits the answer any more.
        TAVRIN_RUN_BLOCKING("Automatic Git initialization task failed: {}",
            [cwd = std::move(*cwd), workspace = std::move(workspace), guard = std::move(*guard)]() mutable {
                // Moved into a local so that the lock is released when this body returns, on the
                // error path as well, rather than when the closure is destroyed.
                auto held = std::move(guard);
                auto initialized = auto_initialize_workspace_git_sync(cwd, workspace);
                if (!initialized)
                    return fail(std::move(initialized).error());
                return CommandResult(json { { "initialized", *initialized } });
            });
    });
}

}
