#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::cursor {

/// Registers `cursor_runtime_status` and `cursor_login`.
void register_commands(CommandRegistry& registry);

}
