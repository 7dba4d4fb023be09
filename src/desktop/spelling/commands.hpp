/*
 * Declares the function that adds the spelling lookup command to a registry.
 */
#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::spelling {

/// `spelling_suggestions`.
void register_commands(CommandRegistry& registry);

}
