#include "runtimes/common/commands.hpp"

#include "ipc/command_registry.hpp"
#include "runtimes/common/update_check.hpp"
#include "runtimes/common/update_install.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_vazi_lib::runtime {

namespace asio = boost::asio;

namespace {

const char* missing_state = "Tavrin Zedi runtime state is not initialized";

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("developer_runtime_updates", [](CommandInvocation call) -> asio::awaitable<CommandResult> {
        auto state = call.state().try_get<RuntimeState>();
        if (!state)
            co_return std::unexpected(std::string(missing_state));
        auto status = co_await check_developer_runtime_updates(*state);
        co_return status;
    });
    registry.add_task("developer_runtime_update", [](CommandInvocation call) -> asio::awaitable<CommandResult> {
        auto target = call.required<std::string>("target");
        if (!target)
            co_return std::unexpected(target.error());
        auto state = call.state().try_get<RuntimeState>();
        if (!state)
            co_return std::unexpected(std::string(missing_state));
        auto result = co_await developer_runtime_update(*state, *target);
        if (!result)
            co_return std::unexpected(result.error());
        co_return std::move(*result);
    });
}

}
