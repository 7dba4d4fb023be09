#include "runtimes/cursor/commands.hpp"

#include <nlohmann/json.hpp>

#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "runtimes/cursor/cursor_state.hpp"
#include "runtimes/cursor/cursor_status.hpp"

namespace tavrin_vazi_lib::cursor {

using namespace command_helpers;

namespace {

constexpr const char* cursor_not_ready = "The Cursor runtime is not ready yet. Try again in a moment.";

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("cursor_runtime_status", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto checking = read_cursor_runtime_status(*cursor);
        auto status = co_await std::move(checking);
        if (!status)
            co_return fail(std::move(status).error());
        co_return answer_value(to_json(*status));
    });
    registry.add_task("cursor_login", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto signing_in = cursor_login(*cursor);
        auto outcome = co_await std::move(signing_in);
        co_return answer_null(std::move(outcome));
    });
}

}
