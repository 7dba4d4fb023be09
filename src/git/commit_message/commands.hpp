/*
 * Declares how the commit message command is added to a registry.
 */
#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::commit_message {

/// Registers `git_commit_message_context`.
void register_commands(CommandRegistry& registry);

}
