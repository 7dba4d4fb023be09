/*
 * Connects the runtime update check, the update install and the login shell lookup to the command
 * registry as tasks. Each handler turns its result into a command answer. Both update handlers
 * need the shared runtime state, while the shell lookup uses nothing from its invocation.
 */
#include "runtimes/common/commands.hpp"

#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "runtimes/common/login_shell.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/update_check.hpp"
#include "runtimes/common/update_install.hpp"

namespace tavrin_vazi_lib::runtime {

namespace {

using namespace command_helpers;

const char* missing_state = "Tavrin Zedi runtime state is not initialized";

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("developer_runtime_updates", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, RuntimeState, missing_state)
        auto pending = check_developer_runtime_updates(*state);
        auto status = co_await std::move(pending);
        co_return answer_value(status);
    });
    registry.add_task("developer_runtime_update", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(target, call.required<std::string>("target"));
        TAVRIN_REQUIRE_STATE(state, RuntimeState, missing_state)
        auto pending = developer_runtime_update(*state, *target, state_db_audit(call.state()));
        auto result = co_await std::move(pending);
        co_return answer(std::move(result));
    });
    registry.add_task("login_shell", [](CommandInvocation) -> CommandTask {
        auto shell = login_shell();
        // Each inner pair starts with a string, so the JSON library builds an object with the keys
        // path and name, not an array of arrays.
        co_return answer_value(nlohmann::json { { "path", shell.path.string() }, { "name", shell.name } });
    });
}

}
