#include "git/commit_message/commands.hpp"

#include <string>

#include "git/commit_message/context.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::commit_message {

using namespace command_helpers;

void register_commands(CommandRegistry& registry)
{
    // Only reads, so it takes no repository lock: a change made meanwhile is caught by the
    // context's own stability check.
    registry.add_task("git_commit_message_context", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_RUN_BLOCKING("Commit draft inspection failed: {}", [cwd = std::move(*cwd)] { return answer(read_context(cwd)); });
    });
}

}
