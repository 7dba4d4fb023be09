/*
 * Binds six command names to the GitHub functions that do the work. Each handler decodes its
 * string arguments, runs or awaits one function and wraps the outcome as the command's answer. The
 * handlers themselves check no values: URLs, destinations, repository names and visibility are
 * judged by the functions they call.
 */
#include "git/github/commands.hpp"

#include <string>

#include "git/github/connect.hpp"
#include "git/github/remote_url.hpp"
#include "git/github/status.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::github {

using namespace command_helpers;

void register_commands(CommandRegistry& registry)
{
    registry.add_task("github_repo_status", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        // The status read starts Git and waits for it, so it runs as a blocking job. The job takes
        // the string by move and does not depend on the handler's own variables.
        TAVRIN_RUN_BLOCKING("GitHub repository inspection failed: {}",
            [cwd = std::move(*cwd)] { return answer(github_repo_status_sync(cwd)); });
    });
    registry.add_task("github_status", [](CommandInvocation) -> CommandTask {
        auto reading = github_status();
        auto status = co_await std::move(reading);
        // The status comes back as a plain value with no error branch, so it is turned into JSON
        // directly.
        co_return answer_value(to_json(status));
    });
    registry.add_task("github_login", [](CommandInvocation) -> CommandTask {
        auto starting = github_login();
        auto started = co_await std::move(starting);
        // Login and clone have nothing to hand back on success, hence the null answer; attach and
        // create return the repository's new status instead.
        co_return answer_null(std::move(started));
    });
    registry.add_task("github_attach_remote", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(url, call.required<std::string>("url"));
        auto attaching = github_attach_remote(std::move(*cwd), std::move(*url));
        auto attached = co_await std::move(attaching);
        co_return answer(std::move(attached));
    });
    registry.add_task("github_clone_repository", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(url, call.required<std::string>("url"));
        TAVRIN_DECODE(destination, call.required<std::string>("destination"));
        auto cloning = github_clone_repository(std::move(*url), std::move(*destination));
        auto cloned = co_await std::move(cloning);
        co_return answer_null(std::move(cloned));
    });
    registry.add_task("github_create_repository", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(name, call.required<std::string>("name"));
        TAVRIN_DECODE(visibility, call.required<std::string>("visibility"));
        // The strings are moved into the coroutine, which keeps them in its own frame while it is
        // suspended.
        auto creating = github_create_repository(std::move(*cwd), std::move(*name), std::move(*visibility));
        auto created = co_await std::move(creating);
        co_return answer(std::move(created));
    });
}

}
