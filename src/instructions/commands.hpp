#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::instruction_files {

/// The four instruction-file commands.
void register_commands(CommandRegistry& registry);

}

namespace tavrin_vazi_lib::preference_learning {

/// The three learned-preference commands.
void register_commands(CommandRegistry& registry);

}
