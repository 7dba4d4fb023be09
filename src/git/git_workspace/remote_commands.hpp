#pragma once

#include "git/git_workspace/remote_sync.hpp"

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::git_workspace {

/// Registers the Git tab's fetch, pull and push, their local runs bounded by `limits` and
/// their network runs by `network`.
void register_remote_commands(CommandRegistry& registry, GitWorkspaceLimits limits, GitNetworkLimits network = {});

}
