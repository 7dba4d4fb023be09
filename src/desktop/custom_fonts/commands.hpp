#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::custom_fonts {

/// `custom_font_import`, `custom_font_read` (raw bytes) and `custom_font_remove`.
void register_commands(CommandRegistry& registry);

}
