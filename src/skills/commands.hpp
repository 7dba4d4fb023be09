#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::skills {

/// Registers the commands of the skills folder: scan, mentions, read, save, delete, create.
void register_commands(CommandRegistry& registry);

}
