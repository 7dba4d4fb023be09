#pragma once

#include <memory>
#include <vector>

#include "config/app_context.hpp"
#include "ipc/command_handler.hpp"
#include "ipc/event_hub.hpp"
#include "ipc/shared_state.hpp"
#include "ipc/shell_plugins.hpp"
#include "ipc/shell_services.hpp"

namespace tavrin_vazi_lib {

/// What the running shell holds: its configuration, shared state, command handler,
/// events, own operations and services. Built once on the main thread.
struct Shell {
    bool automation = false;
    AppContext context;
    std::vector<WindowConfig> windows;
    bool dispose_store = false;
    std::shared_ptr<SharedState> state;
    std::unique_ptr<CommandHandler> commands;
    std::unique_ptr<EventHub> events;
    std::unique_ptr<ShellPlugins> plugins;
    std::unique_ptr<ShellServices> services;
};

}
