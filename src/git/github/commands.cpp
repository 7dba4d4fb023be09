#include "git/github/commands.hpp"

#include <string>

#include "git/github/remote_url.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::github {

using namespace command_helpers;

void register_commands(CommandRegistry& registry)
{
    registry.add_task("github_repo_status", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_RUN_BLOCKING("GitHub repository inspection failed: {}",
            [cwd = std::move(*cwd)] { return answer(github_repo_status_sync(cwd)); });
    });
}

}
