#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::process {
class AsyncMutex;
}

namespace tavrin_vazi_lib::project_git {

/// Registers the workspace Git commands: information, initialisation for worktrees and
/// automatic initialisation.
void register_commands(CommandRegistry& registry);

/// The one lock that lets a single automatic initialisation run at a time, for all folders.
process::AsyncMutex& auto_initialization_lock();

}
