#pragma once

#include <memory>

#include "ipc/shell_services.hpp"

namespace tavrin_vazi_lib {

class SharedState;

/// The services on the running desktop shell: timers on the asynchronous runtime handed
/// back to the main thread, the shell's windows and dialogs, events through the event hub,
/// audit events through the state store.
std::unique_ptr<ShellServices> make_desktop_shell_services(std::shared_ptr<SharedState> state);

}
