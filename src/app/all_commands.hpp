#pragma once

namespace tavrin_vazi_lib {

class CommandRegistry;

/// Registers every command that the application has built.
void register_all_commands(CommandRegistry& registry);

}
