#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::codex {

/// Registers the Codex runtime's status, instance and restart commands.
void register_commands(CommandRegistry& registry);

}
