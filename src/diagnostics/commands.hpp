#pragma once

namespace tavrin_vazi_lib {

class CommandRegistry;

/// Registers the diagnostics report, its export and the memory snapshot.
void register_diagnostics_commands(CommandRegistry& registry);

}
