#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::github_pr {

/// Registers the pull-request list, view and find.
void register_commands(CommandRegistry& registry);

}
