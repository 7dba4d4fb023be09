#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::cursor {

/// Registers the Cursor commands: status and sign-in, the turn start, the turn commands and
/// the permission answers.
void register_commands(CommandRegistry& registry);

}
