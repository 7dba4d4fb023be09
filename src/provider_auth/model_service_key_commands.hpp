#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::provider_auth {

/// Registers `has_openrouter_key`, `has_lmstudio_key`, `save_openrouter_key` and
/// `save_lmstudio_key`.
void register_model_service_key_commands(CommandRegistry& registry);

}
