#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::claude_account {

/// Registers `claude_models`, `claude_thread_context_usage`, `claude_turn_terminal_receipt`
/// and `claude_turn_terminal_receipt_ack`.
void register_catalogue_commands(CommandRegistry& registry);

}
