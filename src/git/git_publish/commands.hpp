#pragma once

#include "git/git_publish/publish_commit.hpp"

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::git_publish {

/// Registers automatic publishing's snapshot and publication, the network runs of a
/// publication bounded by `limits`.
void register_commands(CommandRegistry& registry, GitPublishLimits limits = {});

}
