#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::codex {

/// Registers `codex_rpc` and `codex_respond`.
void register_rpc_commands(CommandRegistry& registry);

}
