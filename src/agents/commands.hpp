#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::agents {

/// Registers the sub-agent bridge commands: opening, ending and revoking a thread's bridge
/// session, and the page's answers to relayed tool calls.
void register_commands(CommandRegistry& registry);

}
