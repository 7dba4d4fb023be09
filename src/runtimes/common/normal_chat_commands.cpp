#include "runtimes/common/normal_chat_commands.hpp"

#include "base/async_runtime.hpp"
#include "base/utf8.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "runtimes/common/normal_chat.hpp"

namespace tavrin_vazi_lib::normal_chat {

namespace {

using namespace command_helpers;

}

void register_commands(CommandRegistry& registry)
{
    // No failure sentence of its own: a failed worker answers as any failed command does.
    registry.add_task("normal_chat_workspace", [](CommandInvocation) -> CommandTask {
        auto pending = run_blocking([] { return ensure_workspace(); });
        auto folder = co_await std::move(pending);
        if (!folder)
            co_return fail(folder.error());
        co_return nlohmann::json(utf8::lossy_text(folder->native()));
    });
}

}
