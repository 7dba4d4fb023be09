/*
 * Declares the call that adds image attachment commands to a registry.
 */
#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::attachments {

/// `save_pasted_image`, `persist_image_attachment` and `prepare_image_preview`.
void register_commands(CommandRegistry& registry);

}
