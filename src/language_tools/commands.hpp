#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::language_tools {

/// The settings window's language-tool commands.
void register_commands(CommandRegistry& registry);

}
