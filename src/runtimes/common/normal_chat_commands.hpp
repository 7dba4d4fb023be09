/*
 * Declares the hook that puts the normal-chat command into a registry.
 */
#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::normal_chat {

/// Registers `normal_chat_workspace`.
void register_commands(CommandRegistry& registry);

}
