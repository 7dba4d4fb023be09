/*
 * Declares the function that adds the close guard's commands to a registry.
 */
#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::close_guard {

/// `close_guard_claim` and `close_guard_finish`.
void register_commands(CommandRegistry& registry);

}
