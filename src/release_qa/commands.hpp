/*
 * Declares one registration function, with the registry only forward-declared.
 */
#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::release_qa {

/// `release_qa_renderer_probe`.
void register_commands(CommandRegistry& registry);

}
