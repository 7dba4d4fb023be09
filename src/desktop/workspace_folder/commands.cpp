#include "desktop/workspace_folder/commands.hpp"

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"
#include "desktop/workspace_folder/workspace_folder.hpp"

namespace tavrin_vazi_lib::workspace_folder {

void register_commands(CommandRegistry& registry)
{
    registry.add_task("open_workspace_folder", [](CommandInvocation call) -> boost::asio::awaitable<CommandResult> {
        auto path = call.required<std::string>("path");
        if (!path)
            co_return std::unexpected(path.error());
        try {
            auto opened = co_await run_blocking([&] { return open_folder(*path); });
            if (!opened)
                co_return std::unexpected(opened.error());
            co_return nlohmann::json(nullptr);
        } catch (const std::exception& error) {
            co_return std::unexpected(fmt::format("Could not open the thread's folder: {}", error.what()));
        }
    });
}

}
