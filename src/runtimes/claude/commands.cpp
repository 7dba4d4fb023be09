/*
 * Connects command names to the Claude runtime's functions in the given registry. The task
 * handlers are coroutines that await the work and turn its outcome into an answer, while the
 * cancel handler answers directly. Two further registration functions add their commands to the
 * same registry.
 */
#include "runtimes/claude/commands.hpp"

#include <nlohmann/json.hpp>

#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "runtimes/claude/catalogue_commands.hpp"
#include "runtimes/claude/claude_account_check.hpp"
#include "runtimes/claude/claude_login.hpp"
#include "runtimes/claude/claude_turn_commands.hpp"
#include "runtimes/claude/claude_turn_start.hpp"

namespace tavrin_vazi_lib::claude_account {

using namespace command_helpers;

void register_commands(CommandRegistry& registry)
{
    // The invocation is taken by value, so it lives in the coroutine's frame across the await.
    registry.add_task("claude_runtime_status", [](CommandInvocation call) -> CommandTask {
        auto checking = claude_auth_check(call.state());
        auto status = co_await std::move(checking);
        co_return answer_value(serialize_claude_runtime_status(status));
    });
    registry.add_task("claude_login", [](CommandInvocation call) -> CommandTask {
        auto signing_in = claude_login(call.state());
        auto outcome = co_await std::move(signing_in);
        co_return answer_null(std::move(outcome));
    });
    registry.add_task("claude_turn_start", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(options, call.required<ClaudeTurnOptions>("options"));
        // The answer reports only the start; the turn's later output reaches the page through
        // these sinks.
        auto starting = claude_turn_start(call.state(), std::move(*options), page_event_sink(), page_event_text_sink(), page_event_pace());
        auto started = co_await std::move(starting);
        co_return answer(std::move(started));
    });
    // A plain function rather than a coroutine, so it has to answer without awaiting.
    registry.add_direct("claude_login_cancel", [](const CommandInvocation& call) -> CommandResult {
        return nlohmann::json(claude_login_cancel(call.state()));
    });
    register_claude_turn_commands(registry);
    register_catalogue_commands(registry);
}

}
