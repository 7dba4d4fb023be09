#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ipc/command.hpp"

namespace tavrin_vazi_lib {

class AsyncRuntime;
class CommandRegistry;
class SharedState;

/// Stands in front of the dispatcher (release-QA mode's gate): answers the call itself,
/// or nothing when it may pass. An empty gate lets every call pass.
using CommandGate = std::function<std::optional<CommandResult>(std::string_view name)>;

/// "Command {} not found", with the name made printable.
std::string command_not_found_message(std::string_view name);

/// Routes every application command of the page: the gate, then exact lookup,
/// then direct commands on the calling thread and task commands on the runtime.
class CommandHandler {
public:
    CommandHandler(std::shared_ptr<SharedState> state, std::shared_ptr<const CommandRegistry> registry,
        CommandGate gate, AsyncRuntime* runtime = nullptr);

    /// Handles the call when it can: the call is then taken (moved from) and answered
    /// exactly once, now or by the task it started. When not handled, `call` is left as
    /// it was for the shell, which answers "Command {} not found".
    bool handle(CommandCall& call);

    /// Handles the call, answering "Command {} not found" itself when nothing else does.
    void handle_or_not_found(CommandCall call);

private:
    AsyncRuntime& runtime();

    std::shared_ptr<SharedState> m_state;
    std::shared_ptr<const CommandRegistry> m_registry;
    CommandGate m_gate;
    AsyncRuntime* m_runtime;
};

}
