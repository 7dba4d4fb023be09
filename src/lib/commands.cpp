#include "lib/command_registry.hpp"
#include "lib/runtime/commands.hpp"
#include "normal_chat/commands.hpp"

namespace tavrin_vazi_lib {

// Each area adds its registration here as its commands are built.
void register_all_commands(CommandRegistry& registry)
{
    runtime::register_commands(registry);
    normal_chat::register_commands(registry);
}

}
