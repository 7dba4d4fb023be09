#pragma once

#include "git/git_workspace/workspace_frame.hpp"

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::git_workspace {

/// Registers the Git tab's commands: the snapshot, staging, commit and branch change, their
/// Git runs bounded by `limits`.
void register_commands(CommandRegistry& registry, GitWorkspaceLimits limits = {});

}
