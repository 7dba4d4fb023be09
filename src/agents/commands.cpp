/*
 * Registers the commands through which the page drives sub-agent sessions: starting and ending
 * them, answering relayed calls, and accounting for spawned children. Each handler is a thin
 * coroutine that decodes its named arguments, looks up the shared `ChildAgentState`, awaits one
 * operation on it and turns the outcome into a reply. The rules about sessions and spawns belong
 * to those operations, not to the handlers. Argument names and reply shapes are the contract with
 * the caller, so changing one here means changing the other side too.
 */
#include "agents/commands.hpp"

#include <nlohmann/json.hpp>

#include "agents/bridge_registrations.hpp"
#include "agents/interface_relay.hpp"
#include "agents/session_start.hpp"
#include "agents/spawn_accounting.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::agents {

using namespace command_helpers;

namespace {

// Handed to the state lookup of every command below, so they all share one wording.
constexpr const char* bridge_not_ready = "The sub-agent bridge is not ready yet. Try again in a moment.";

}

void register_commands(CommandRegistry& registry)
{
    // The handlers capture nothing: a coroutine lambda's captures live in the lambda object, not
    // in the coroutine's frame, and could be gone after a suspension. What a handler needs comes
    // in by value through `call`.
    registry.add_task("child_agent_session_start", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(options, call.required<ChildAgentSessionOptions>("options"));
        TAVRIN_REQUIRE_STATE(bridge, ChildAgentState, bridge_not_ready);
        // This operation and its services take the state handle itself; the other commands pass a
        // reference to the state behind it.
        auto starting = register_session(bridge, application_bridge_services(bridge), std::move(*options));
        auto launch = co_await std::move(starting);
        if (!launch)
            co_return fail(std::move(launch).error());
        // Only the launch goes back; the session's own fields, its token among them, are not read
        // here.
        co_return answer_value(launch_json(*launch));
    });
    registry.add_task("child_agent_session_end", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(session_id, call.required<std::string>("sessionId"));
        TAVRIN_REQUIRE_STATE(bridge, ChildAgentState, bridge_not_ready);
        auto ending = end_bridge_session(*bridge, std::move(*session_id));
        co_await std::move(ending);
        // The reply is null whatever the ending found, so the caller learns only that it has
        // completed.
        co_return answer_value(nlohmann::json(nullptr));
    });
    registry.add_task("child_agent_revoke_root_registration", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(session_id, call.required<std::string>("sessionId"));
        // An absent id is passed on as an empty optional, leaving its meaning to
        // `revoke_root_registration`.
        TAVRIN_DECODE(registration_id, call.optional<std::string>("registrationId"));
        TAVRIN_REQUIRE_STATE(bridge, ChildAgentState, bridge_not_ready);
        auto revoking = revoke_root_registration(*bridge, std::move(*session_id), std::move(*registration_id));
        auto revoked = co_await std::move(revoking);
        if (!revoked)
            co_return fail(std::move(revoked).error());
        co_return answer_value(nlohmann::json(*revoked));
    });
    registry.add_task("child_agent_respond", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(request_id, call.required<std::string>("requestId"));
        TAVRIN_DECODE(result, call.optional<nlohmann::json>("result"));
        TAVRIN_DECODE(error, call.optional<std::string>("error"));
        TAVRIN_REQUIRE_STATE(bridge, ChildAgentState, bridge_not_ready);
        // Both `result` and `error` are optional and nothing here demands exactly one; the
        // operation receives the pair as it came.
        auto answering = child_agent_respond(*bridge, std::move(*request_id), std::move(*result), std::move(*error));
        co_await std::move(answering);
        co_return answer_value(nlohmann::json(nullptr));
    });
    registry.add_task("child_agent_request_active", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(session_id, call.required<std::string>("sessionId"));
        TAVRIN_DECODE(registration_id, call.required<std::string>("registrationId"));
        // Session and registration must be named, while the request id may be left out and then
        // goes on empty.
        TAVRIN_DECODE(request_id, call.optional<std::string>("requestId"));
        TAVRIN_REQUIRE_STATE(bridge, ChildAgentState, bridge_not_ready);
        auto asking = child_agent_request_active(*bridge, std::move(*session_id), std::move(*registration_id), std::move(*request_id));
        bool active = co_await std::move(asking);
        co_return answer_value(nlohmann::json(active));
    });
    registry.add_task("child_agent_claim_spawn", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(session_id, call.required<std::string>("sessionId"));
        TAVRIN_DECODE(registration_id, call.required<std::string>("registrationId"));
        TAVRIN_DECODE(request_id, call.required<std::string>("requestId"));
        TAVRIN_DECODE(child_thread_id, call.required<std::string>("childThreadId"));
        TAVRIN_REQUIRE_STATE(bridge, ChildAgentState, bridge_not_ready);
        // All four ids are required: a claim ties one child thread to one request of one
        // registration.
        auto claiming = claim_spawn(*bridge, std::move(*session_id), std::move(*registration_id), std::move(*request_id), std::move(*child_thread_id));
        auto claimed = co_await std::move(claiming);
        // The whole outcome goes to `answer_null`, so unlike `child_agent_session_start` there is
        // no separate failure branch here.
        co_return answer_null(std::move(claimed));
    });
    registry.add_task("child_agent_finished", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(session_id, call.required<std::string>("sessionId"));
        TAVRIN_DECODE(child_thread_id, call.required<std::string>("childThreadId"));
        // The same member name is used in the reply of `child_agent_reactivate`; without it the
        // operation gets an empty optional.
        TAVRIN_DECODE(activation_id, call.optional<std::string>("activationId"));
        TAVRIN_REQUIRE_STATE(bridge, ChildAgentState, bridge_not_ready);
        auto finishing = finish_child(*bridge, std::move(*session_id), std::move(*child_thread_id), std::move(*activation_id));
        co_await std::move(finishing);
        co_return answer_value(nlohmann::json(nullptr));
    });
    registry.add_task("child_agent_reactivate", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(session_id, call.required<std::string>("sessionId"));
        TAVRIN_DECODE(child_thread_id, call.required<std::string>("childThreadId"));
        TAVRIN_REQUIRE_STATE(bridge, ChildAgentState, bridge_not_ready);
        auto reactivating = reactivate_child(*bridge, std::move(*session_id), std::move(*child_thread_id));
        auto activation = co_await std::move(reactivating);
        if (!activation)
            co_return fail(std::move(activation).error());
        // The nested braces make an object: an id of "a1" gives {"activationId":"a1"}, while a
        // single pair of braces would give the array ["activationId","a1"].
        co_return answer_value(nlohmann::json { { "activationId", *activation } });
    });
    registry.add_task("child_agent_retire_unclaimed_spawns", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(candidates, call.required<std::vector<UnclaimedChildSpawnCandidate>>("candidates"));
        TAVRIN_REQUIRE_STATE(bridge, ChildAgentState, bridge_not_ready);
        // The candidates go over as one list in one operation, and its single report becomes the
        // reply.
        auto retiring = retire_unclaimed_spawns(*bridge, std::move(*candidates));
        auto report = co_await std::move(retiring);
        co_return answer(std::move(report));
    });
}

}
