/*
 * Declares the function that adds the file preview and export commands to a registry.
 */
#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::file_preview {

/// `preview_project_file` and `export_text_file`.
void register_commands(CommandRegistry& registry);

}
