#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::provider_auth {

/// Registers `provider_api_key_save`, `provider_api_key_remove` and `openai_api_key_use`.
void register_api_key_commands(CommandRegistry& registry);

}
