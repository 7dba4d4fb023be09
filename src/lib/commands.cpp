/*
 * Fills a registry by letting each area add its own commands, one call per area. The shell builder
 * runs this before it creates the handler, which holds the registry as const.
 */
#include "lib/command_registry.hpp"
#include "persistence/commands.hpp"

#include "attachments/commands.hpp"
#include "custom_fonts/commands.hpp"
#include "file_preview/commands.hpp"
#include "spelling/commands.hpp"
#include "workspace_folder/commands.hpp"
#include "lib/runtime/commands.hpp"
#include "normal_chat/commands.hpp"
#include "tray/commands.hpp"
#include "startup_guard/commands.hpp"
#include "close_guard/commands.hpp"
#include "release_qa/commands.hpp"

namespace tavrin_vazi_lib {

// Each area adds its registration here as its commands are built.
void register_all_commands(CommandRegistry& registry)
{
    (void)registry;
    // A command whose area is not called here has no code in the registry, so the handler reports
    // it as not found even when the command table lists its name.
    persistence::register_commands(registry);
    attachments::register_commands(registry);
    custom_fonts::register_commands(registry);
    file_preview::register_commands(registry);
    spelling::register_commands(registry);
    workspace_folder::register_commands(registry);
    runtime::register_commands(registry);
    normal_chat::register_commands(registry);
    tray::register_commands(registry);
    startup_guard::register_commands(registry);
    close_guard::register_commands(registry);
    release_qa::register_commands(registry);
}

}
