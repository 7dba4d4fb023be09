#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::persistence {

/// Registers the commands of the local state store.
void register_commands(CommandRegistry& registry);

}
