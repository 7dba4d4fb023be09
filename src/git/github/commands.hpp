#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::github {

/// Registers the GitHub panel's read of a project folder.
void register_commands(CommandRegistry& registry);

}
