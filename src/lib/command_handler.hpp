#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "lib/command.hpp"

namespace tavrin_vazi_lib {

class AsyncRuntime;
class CommandRegistry;
class SharedState;

/// Whether the release-QA gate stands in front of the dispatcher.
enum class ReleaseQaGate {
    Off,
    On,
};

/// "This action is unavailable in the credential-free release QA profile"
extern const std::string_view release_qa_refusal;

/// The gate's own answer for a name in release-QA mode: nothing when the call may pass,
/// otherwise the fixed record or the refusal.
std::optional<CommandResult> release_qa_gate_answer(std::string_view name);

/// "Command {} not found", with the name made printable.
std::string command_not_found_message(std::string_view name);

/// Routes every application command of the page: the release-QA gate, then exact lookup,
/// then direct commands on the calling thread and task commands on the runtime.
class CommandHandler {
public:
    CommandHandler(std::shared_ptr<SharedState> state, std::shared_ptr<const CommandRegistry> registry,
        ReleaseQaGate gate, AsyncRuntime* runtime = nullptr);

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
    ReleaseQaGate m_gate;
    AsyncRuntime* m_runtime;
};

}
