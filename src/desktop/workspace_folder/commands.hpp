/*
 * Declares the function that adds the workspace folder command to a registry.
 */
#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::workspace_folder {

/// `open_workspace_folder`.
void register_commands(CommandRegistry& registry);

}
