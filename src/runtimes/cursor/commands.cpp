/*
 * Puts the Cursor functions within reach of the page by registering one named handler for each
 * command. A handler that takes arguments decodes them first, then fetches the shared CursorState,
 * hands both to a free function of this namespace and awaits it. The outcome goes back as a
 * failure text, a JSON value or null. No handler keeps state between calls: what has to last from
 * one command to the next lives in CursorState, so a turn begun by one command can be asked about,
 * steered or ended by later ones through its thread id.
 */
#include "runtimes/cursor/commands.hpp"

#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/event_hub.hpp"
#include "runtimes/cursor/cursor_models.hpp"
#include "runtimes/cursor/cursor_state.hpp"
#include "runtimes/cursor/cursor_status.hpp"
#include "runtimes/cursor/cursor_turn_commands.hpp"
#include "runtimes/cursor/cursor_turn_start.hpp"

namespace tavrin_vazi_lib::cursor {

using namespace command_helpers;

namespace {

// Shared by the handlers below, so the page gets the same sentence whichever command comes before
// the state exists.
constexpr const char* cursor_not_ready = "The Cursor runtime is not ready yet. Try again in a moment.";

/// The page's sink: "cursor-event" and "cursor-events" as the agent's turn produces them.
CursorEventSink cursor_page_sink()
{
    // Captures nothing, so copies of the sink can go on being called after the command that made
    // them has answered and its call is gone.
    return [](std::string_view event, nlohmann::json payload) { emit_event(event, payload); };
}

}

// The handlers are coroutines, and a lambda's captures live in the closure object, not in the
// coroutine frame. They therefore capture nothing and take the call by value, which keeps it valid
// across each co_await. Keep both habits when adding a command.
void register_commands(CommandRegistry& registry)
{
    registry.add_task("cursor_runtime_status", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto checking = read_cursor_runtime_status(*cursor);
        auto status = co_await std::move(checking);
        // Only a check that produced no status fails here. A status saying that the agent is
        // unavailable or signed out is a successful answer, and the page reads it from the fields.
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
    registry.add_task("cursor_turn_start", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(options, call.required<CursorTurnOptions>("options"));
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto agents = call.state().try_get<agents::ChildAgentState>();
        // The child agent state is fetched without a not-ready answer, so its absence does not
        // stop the command here; cursor_turn_start is given whatever was found. It also gets the
        // `cursor` handle itself, where the other commands pass a reference to the state.
        auto starting = cursor_turn_start(std::move(*options), cursor, agents, cursor_page_sink());
        auto started = co_await std::move(starting);
        if (!started)
            co_return fail(std::move(started).error());
        co_return answer_value(started->to_json());
    });
    registry.add_task("cursor_turn_state", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto reading = cursor_turn_state(*cursor, std::move(*thread_id));
        auto record = co_await std::move(reading);
        // A thread without a record is no error: the page gets a successful null and has to tell
        // it from a record object.
        if (!record)
            co_return answer_value(nlohmann::json(nullptr));
        co_return answer_value(record->to_json());
    });
    registry.add_task("cursor_turn_active", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto asking = cursor_turn_active(*cursor, std::move(*thread_id));
        // Yields a plain bool, so once the arguments and the state are there this command has no
        // failure of its own to report.
        bool active = co_await std::move(asking);
        co_return answer_value(nlohmann::json(active));
    });
    registry.add_task("cursor_turn_interrupt", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto interrupting = cursor_turn_interrupt(*cursor, std::move(*thread_id));
        auto outcome = co_await std::move(interrupting);
        co_return answer_null(std::move(outcome));
    });
    registry.add_task("cursor_turn_kill", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        // Both expected ids are optional and are passed on as decoded. Nothing is compared here;
        // cursor_turn_kill receives them together with the thread id.
        TAVRIN_DECODE(expected_turn_id, call.optional<std::string>("expectedTurnId"));
        TAVRIN_DECODE(expected_start_request_id, call.optional<std::string>("expectedStartRequestId"));
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto killing = cursor_turn_kill(*cursor, std::move(*thread_id), std::move(*expected_turn_id), std::move(*expected_start_request_id));
        auto outcome = co_await std::move(killing);
        co_return answer_null(std::move(outcome));
    });
    registry.add_task("cursor_turn_steer", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(prompt, call.required<std::string>("prompt"));
        // Decoded as required, unlike the turn id below, so a steer without files has to send an
        // empty list.
        TAVRIN_DECODE(attachments, call.required<std::vector<CursorAttachment>>("attachments"));
        TAVRIN_DECODE(expected_turn_id, call.optional<std::string>("expectedTurnId"));
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto steering = cursor_turn_steer(*cursor, std::move(*thread_id), std::move(*prompt), std::move(*attachments), std::move(*expected_turn_id));
        auto outcome = co_await std::move(steering);
        co_return answer_null(std::move(outcome));
    });
    registry.add_task("cursor_models", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto listing = cursor_models(*cursor);
        auto models = co_await std::move(listing);
        if (!models)
            co_return fail(std::move(models).error());
        // Built as an array from the start, so an empty model list is answered as [] and not as
        // null. The order of the models is kept.
        auto answer = nlohmann::ordered_json::array();
        for (const auto& model : *models)
            answer.push_back(model.to_json());
        co_return answer_value(std::move(answer));
    });
    registry.add_task("cursor_permission_respond", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        // Taken as a raw JSON value because a JSON-RPC id may be a number or a string. Turning it
        // into text would change 7 into "7", which is a different id.
        TAVRIN_DECODE(request_id, call.required_value("requestId"));
        TAVRIN_DECODE(result, call.required_value("result"));
        TAVRIN_REQUIRE_STATE(cursor, CursorState, cursor_not_ready);
        auto answering = cursor_permission_respond(*cursor, std::move(*thread_id), std::move(*request_id), std::move(*result));
        auto outcome = co_await std::move(answering);
        co_return answer_null(std::move(outcome));
    });
}

}
