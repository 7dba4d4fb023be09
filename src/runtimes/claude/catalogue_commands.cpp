/*
 * Offers Claude's model listing, a thread's context usage and the receipts of finished turns as
 * registry commands. The handlers are coroutines that take what they need from the invocation and
 * wrap the outcome as a JSON answer. Receipts are handled in two steps under the same thread and
 * turn ids: one command fetches, the other removes.
 */
#include "runtimes/claude/catalogue_commands.hpp"

#include <nlohmann/json.hpp>

#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "runtimes/claude/claude_context_usage.hpp"
#include "runtimes/claude/claude_models.hpp"
#include "runtimes/claude/claude_state.hpp"

namespace tavrin_vazi_lib::claude_account {

using namespace command_helpers;

void register_catalogue_commands(CommandRegistry& registry)
{
    registry.add_task("claude_models", [](CommandInvocation call) -> CommandTask {
        auto listing = claude_models(call.state());
        auto models = co_await std::move(listing);
        if (!models)
            co_return fail(std::move(models).error());
        co_return answer_value(std::move(*models));
    });
    registry.add_task("claude_thread_context_usage", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(turn_id, call.required<std::string>("turnId"));
        TAVRIN_REQUIRE_STATE(claude, ClaudeState, "Claude Zedi is not available.");
        auto reading = claude_thread_context_usage(*claude, std::move(*thread_id), std::move(*turn_id));
        auto report = co_await std::move(reading);
        // There is no failure branch here: whatever the reading found is told through the report
        // itself.
        co_return answer_value(report.to_json());
    });
    registry.add_task("claude_turn_terminal_receipt", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(turn_id, call.required<std::string>("turnId"));
        TAVRIN_REQUIRE_STATE(claude, ClaudeState, "Claude Zedi is not available.");
        auto receipt = claude->receipts.get(*thread_id, *turn_id);
        // A turn without a receipt answers JSON null rather than an error.
        co_return answer_value(receipt ? std::move(*receipt) : nlohmann::json(nullptr));
    });
    registry.add_task("claude_turn_terminal_receipt_ack", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(turn_id, call.required<std::string>("turnId"));
        TAVRIN_REQUIRE_STATE(claude, ClaudeState, "Claude Zedi is not available.");
        // The outcome of the removal isn't looked at, so the answer is null whether or not a
        // receipt was there.
        claude->receipts.remove(*thread_id, *turn_id);
        co_return answer_value(nlohmann::json(nullptr));
    });
}

}
