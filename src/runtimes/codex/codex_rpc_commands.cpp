/*
 * Makes codex_rpc and codex_respond callable as commands of the page. Each handler decodes its
 * arguments, then looks up the shared states it needs, awaits the function of the same name and
 * turns the outcome into a command result. The optional "expected" question is decoded by hand,
 * and its errors name the command and the argument.
 */
#include "runtimes/codex/codex_rpc_commands.hpp"

#include "agents/child_agent_state.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "runtimes/codex/codex_respond.hpp"
#include "runtimes/codex/codex_rpc.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib::codex {

namespace {

using namespace command_helpers;
using Json = nlohmann::json;

const char* missing_runtime_state = "Tavrin Zedi runtime state is not initialized";

// The outer expected tells a wrong type from a good value; the inner optional is empty both for an
// absent member and for null. A number such as 5 is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return std::optional<std::string> {};
    if (!found->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", argument_decoding::describe(*found)));
    return std::optional(found->get<std::string>());
}

// The question the page believes it answers: `method` and the three optional identities.
std::expected<std::optional<CodexServerRequestIdentity>, std::string> decode_expected(const CommandInvocation& call)
{
    auto value = call.optional<Json>("expected");
    if (!value)
        return std::unexpected(std::move(value).error());
    // No "expected" argument is valid: codex_respond then matches by id alone.
    if (!*value)
        return std::optional<CodexServerRequestIdentity> {};
    auto invalid = [&](std::string reason) {
        return std::unexpected(invalid_args_message(call.name(), "expected", reason));
    };
    const Json& object = **value;
    if (!object.is_object())
        return invalid(fmt::format("invalid type: {}, expected a map", argument_decoding::describe(object)));
    auto method = object.find("method");
    // A "method" that is present but not text is also reported as missing.
    if (method == object.end() || !method->is_string())
        return invalid("missing field `method`");
    CodexServerRequestIdentity identity { method->get<std::string>(), {}, {}, {} };
    // An object with "threadId" "t1" and a null "turnId" sets thread_id to "t1" and leaves the
    // other two empty. The recorded request must then lack them as well, because identities are
    // compared whole.
    for (auto [name, field] : { std::pair { "threadId", &identity.thread_id }, std::pair { "turnId", &identity.turn_id },
             std::pair { "itemId", &identity.item_id } }) {
        auto text = optional_text(object, name);
        if (!text)
            return invalid(text.error());
        *field = std::move(*text);
    }
    return std::optional(std::move(identity));
}

}

void register_rpc_commands(CommandRegistry& registry)
{
    // The states are passed on by reference, so this frame waits for the answer before it ends.
    registry.add_task("codex_rpc", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(method, call.required<std::string>("method"));
        TAVRIN_DECODE(params, call.required_value("params"));
        TAVRIN_REQUIRE_STATE(runtime, RuntimeState, missing_runtime_state)
        TAVRIN_REQUIRE_STATE(auth, provider_auth::ProviderAuthState, missing_runtime_state)
        TAVRIN_REQUIRE_STATE(bridges, agents::ChildAgentState, missing_runtime_state)
        auto pending = codex_rpc(CodexRpcServices { *runtime, *auth, *bridges }, std::move(*method), std::move(*params));
        auto answer = co_await std::move(pending);
        if (!answer)
            co_return fail(std::move(answer).error());
        co_return answer_value(std::move(*answer));
    });
    registry.add_task("codex_respond", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required_value("id"));
        TAVRIN_DECODE(result, call.required_value("result"));
        TAVRIN_DECODE(expected, decode_expected(call));
        TAVRIN_REQUIRE_STATE(runtime, RuntimeState, missing_runtime_state)
        auto pending = codex_respond(*runtime, std::move(*id), std::move(*result), std::move(*expected));
        auto answered = co_await std::move(pending);
        // Success carries no value, so the page gets null.
        co_return answer_null(std::move(answered));
    });
}

}
