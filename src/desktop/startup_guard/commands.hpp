/*
 * Declares the function that registers the two start-up report commands.
 */
#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::startup_guard {

/// `startup_ready` and `startup_failed`.
void register_commands(CommandRegistry& registry);

}
