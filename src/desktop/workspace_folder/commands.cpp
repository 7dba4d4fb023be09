/*
 * Registers the command that opens a workspace folder: it takes a required `path` string and runs
 * open_folder as blocking work.
 */
#include "desktop/workspace_folder/commands.hpp"

#include "desktop/workspace_folder/workspace_folder.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::workspace_folder {

namespace {

using namespace command_helpers;

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("open_workspace_folder", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        // The lambda owns the path, so the string stays valid while the work runs.
        TAVRIN_RUN_BLOCKING("Could not open the thread's folder: {}",
            [path = std::move(*path)] { return answer_null(open_folder(path)); });
    });
}

}
