#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::git_inspection {

/// Registers the read-only inspection commands: Changes, History, the project diff and one
/// file's diff.
void register_commands(CommandRegistry& registry);

}
