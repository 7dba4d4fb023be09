#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::project_git {

/// Registers the isolated worktree commands: creation, recreation, status, merge, apply,
/// applied baseline and removal.
void register_worktree_commands(CommandRegistry& registry);

}
