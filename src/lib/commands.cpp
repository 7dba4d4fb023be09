#include "lib/command_registry.hpp"
#include "persistence/commands.hpp"

namespace tavrin_vazi_lib {

// Each area adds its registration here as its commands are built.
void register_all_commands(CommandRegistry& registry)
{
    (void)registry;
    persistence::register_commands(registry);
}

}
