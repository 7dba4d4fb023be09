#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::run_discovery {

/// Registers `generate_thread_title` and `run_discovery_cancel`.
void register_commands(CommandRegistry& registry);

}
