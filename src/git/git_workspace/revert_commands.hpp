#pragma once

#include "git/git_workspace/revert_all.hpp"
#include "git/git_workspace/workspace_frame.hpp"

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::git_workspace {

/// Registers the two reverts of the Git tab, each a preview and a confirmed revert, their
/// confirmations kept in the shared state's stores.
void register_revert_commands(CommandRegistry& registry, GitWorkspaceLimits limits = {}, BulkRevertLimits bounds = {});

}
