#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::provider_auth {

/// Registers `openai_billing_set`, `claude_billing_set` and `provider_auth_status`.
void register_billing_commands(CommandRegistry& registry);

}
