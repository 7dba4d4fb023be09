#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::claude_account {

/// Registers `claude_runtime_status`, `claude_login` and `claude_login_cancel`.
void register_commands(CommandRegistry& registry);

}
