#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::runtime {

/// Registers `developer_runtime_updates`, `developer_runtime_update` and `login_shell`.
void register_commands(CommandRegistry& registry);

}
