#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::run_discovery {

/// Registers `run_discovery_start`, `generate_thread_title`, `analyze_user_preferences` and `run_discovery_cancel`.
void register_commands(CommandRegistry& registry);

}
