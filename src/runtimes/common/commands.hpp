#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::runtime {

/// Registers `developer_runtime_updates` and `developer_runtime_update`.
void register_commands(CommandRegistry& registry);

}
