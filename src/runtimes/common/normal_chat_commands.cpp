#include "runtimes/common/normal_chat_commands.hpp"

#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"
#include "base/utf8.hpp"
#include "runtimes/common/normal_chat.hpp"

namespace tavrin_vazi_lib::normal_chat {

void register_commands(CommandRegistry& registry)
{
    registry.add_task("normal_chat_workspace", [](CommandInvocation) -> boost::asio::awaitable<CommandResult> {
        auto folder = co_await run_blocking([] { return ensure_workspace(); });
        if (!folder)
            co_return std::unexpected(folder.error());
        co_return nlohmann::json(utf8::lossy_text(folder->native()));
    });
}

}
