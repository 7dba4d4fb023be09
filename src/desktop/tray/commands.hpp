#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::tray {

/// `tray_configure` and `tray_status` (direct, on the main thread).
void register_commands(CommandRegistry& registry);

}
