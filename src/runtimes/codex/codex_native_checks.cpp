/*
 * Decides from the JSON parameters of a Codex thread start whether it may go ahead, and answers
 * with a readable sentence when it may not. requests_native_codex is the gate: when it is false,
 * the runtime check stops after the compaction limit and the bridge check passes at once.
 * native_codex_effective_bridge_params folds the inherited servers into a parameter object shaped
 * to open that gate, so its result can go to verify_native_codex_bridges. That check is a
 * coroutine, since it waits for the session lock and for a liveness answer on bridge entries. The
 * functions keep no state of their own and leave the given parameters unchanged.
 */
#include "runtimes/codex/codex_native_checks.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "agents/live_bridge_server.hpp"
#include "runtimes/codex/codex_protocol.hpp"
#include "runtimes/common/runtime_versions.hpp"

namespace tavrin_vazi_lib {

namespace {

using Json = nlohmann::json;

std::unexpected<std::string> native_refusal(std::string sentence)
{
    return std::unexpected(std::move(sentence));
}

/// The value under a path of object members, or null when a step is missing.
const Json* value_at(const Json& value, std::initializer_list<const char*> path)
{
    // The result points into the caller's document, so it lives only as long as that does. A
    // member that is present but JSON null gives a non-null pointer to a null value; callers that
    // treat both alike must test both.
    const Json* at = &value;
    for (const char* name : path) {
        if (!at->is_object())
            return nullptr;
        auto found = at->find(name);
        if (found == at->end())
            return nullptr;
        at = &*found;
    }
    return at;
}

std::expected<void, std::string> validate_compaction(const Json& params)
{
    const auto* limit = value_at(params, { "config", "model_auto_compact_token_limit" });
    // With no limit set, the scope below is not looked at either.
    if (!limit || limit->is_null())
        return {};
    // nlohmann keeps signed and unsigned integers apart, so a non-negative number may arrive as
    // either. Fractions fail even when they equal a whole number, such as 200000.0.
    bool whole = limit->is_number_unsigned() || (limit->is_number_integer() && limit->get<std::int64_t>() >= 0);
    // The order matters: get would throw on a string, and -5 would wrap to a huge unsigned number,
    // so both must fail on `whole` first. Both bounds are accepted: 100,000 passes, 99,999 does
    // not.
    if (!whole || limit->get<std::uint64_t>() < 100'000 || limit->get<std::uint64_t>() > 1'000'000)
        return native_refusal("Codex auto-compaction must be a whole token count from 100,000 to 1,000,000.");
    const auto* scope = value_at(params, { "config", "model_auto_compact_token_limit_scope" });
    // Once a limit is given, a missing scope is refused like a wrong one.
    if (!scope || *scope != "total")
        return native_refusal("Codex auto-compaction must count the full active context.");
    return {};
}

bool is_bridge_entry(const std::string& name, const Json& server)
{
    // The name alone is enough, so an entry with this name and broken arguments still reaches the
    // argument checks in verify_native_codex_bridges.
    if (name == agents::bridge_server_name)
        return true;
    const auto* args = value_at(server, { "args" });
    if (!args || !args->is_array())
        return false;
    // An entry under another name counts too, wherever in its list the argument stands.
    for (const auto& arg : *args)
        if (arg == agents::bridge_argument)
            return true;
    return false;
}

// Whether a live session served through that "session.json" delegates to the application's
// own agents.
boost::asio::awaitable<bool> serves_delegation_bridge(agents::ChildAgentState& bridges, std::filesystem::path session_file)
{
    auto sessions = co_await bridges.sessions->lock();
    // A session without targets does not count as delegating; its bridge goes on to the liveness
    // check.
    for (const auto& [id, session] : *sessions)
        if (session->folder / "session.json" == session_file && !session->targets.empty())
            co_return true;
    co_return false;
}

}

bool is_codex_thread_start(std::string_view method)
{
    return method == "thread/start" || method == "thread/resume" || method == "thread/fork";
}

std::optional<std::string> codex_requested_provider(const Json& params)
{
    // A "modelProvider" that is not a string, null included, falls through to the config member.
    if (const auto* provider = value_at(params, { "modelProvider" }); provider && provider->is_string())
        return provider->get<std::string>();
    if (const auto* provider = value_at(params, { "config", "model_provider" }); provider && provider->is_string())
        return provider->get<std::string>();
    return std::nullopt;
}

bool requests_native_codex(std::string_view method, const Json& params)
{
    if (!is_codex_thread_start(method))
        return false;
    // The feature may be a plain boolean or an object with an "enabled" member.
    const auto* v2 = value_at(params, { "config", "features", "multi_agent_v2" });
    if (!v2)
        return false;
    if (v2->is_boolean())
        return v2->get<bool>();
    const auto* enabled = value_at(*v2, { "enabled" });
    // Only the JSON boolean true counts; 1 or "true" leaves the route off.
    return enabled && *enabled == true;
}

bool is_subagent_model_id(std::string_view text)
{
    if (text.empty() || text.size() > 200)
        return false;
    // Explicit ranges keep the test independent of the locale, and the bytes of non-ASCII UTF-8
    // characters fall outside them.
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '/' || c == ':' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::expected<void, std::string> validate_native_codex_runtime(
    std::string_view method, const Json& params, std::string_view version_text)
{
    // Runs ahead of the gate, so a bad limit is refused for other methods as well.
    if (auto compaction = validate_compaction(params); !compaction)
        return compaction;
    if (!requests_native_codex(method, params))
        return {};

    auto version = parse_runtime_version(version_text);
    // A version text that cannot be parsed is refused like one that is too old.
    if (!version || *version < SemVer { 0, 161, 0, {}, {} })
        return native_refusal("Native Codex sub-agents need Codex 0.161.0 or newer. Update Codex before using this mode.");
    // An empty optional also differs from "openai", so a request that names no provider is
    // refused.
    if (codex_requested_provider(params) != "openai")
        return native_refusal("Native Codex sub-agents are available only for the OpenAI provider.");
    // Leaving the model out is fine, but a null is refused. is_string has to come first, because
    // get_ref throws on another type.
    if (const auto* model = value_at(params, { "config", "agents", "default_subagent_model" }))
        if (!model->is_string() || !is_subagent_model_id(model->get_ref<const std::string&>()))
            return native_refusal("The native Codex child model must be a valid identifier.");
    if (const auto* effort = value_at(params, { "config", "agents", "default_subagent_reasoning_effort" })) {
        bool known = false;
        // Comparing the JSON value itself needs no type test: a number or null equals none of the
        // names and is refused.
        for (const char* name : { "low", "medium", "high", "xhigh", "max", "ultra" })
            known = known || *effort == name;
        if (!known)
            return native_refusal("The native Codex child reasoning effort is invalid.");
    }
    return {};
}

std::expected<Json, std::string> native_codex_effective_bridge_params(const Json& params, const Json& inherited)
{
    // Null stands for a configuration that could not be had. Taking it as "no servers" would let
    // inherited bridges go unchecked.
    if (!inherited.is_object())
        return native_refusal("Could not verify inherited Tavrin Zedi bridges before native startup.");
    Json table = Json::object();
    // Here a missing or null member does mean that nothing is inherited, and the table stays
    // empty.
    if (auto base = inherited.find("mcp_servers"); base != inherited.end() && !base->is_null()) {
        if (!base->is_object())
            return native_refusal("Could not verify inherited Tavrin Zedi bridge configuration.");
        table = *base;
    }
    const auto* overrides = value_at(params, { "config", "mcp_servers" });
    if (overrides && !overrides->is_object())
        return native_refusal("Native thread MCP configuration must be an object.");
    if (overrides) {
        // Object members iterate in name order.
        for (const auto& [name, server] : overrides->items()) {
            auto base = table.find(name);
            // Servers merge one level deep. An inherited entry with "command" and "args",
            // overridden by {"enabled": false}, keeps both and gains the third, so the bridge
            // check skips it. An overriding "args" replaces the whole inherited list.
            if (base != table.end() && base->is_object() && server.is_object()) {
                for (const auto& [member, value] : server.items())
                    (*base)[member] = value;
            } else {
                // A new name, or a pair in which either side is not an object, takes the thread's
                // value whole.
                table[name] = server;
            }
        }
    }
    // The feature is set to true so that requests_native_codex holds for a start method and the
    // bridge check is not skipped. Everything else in the thread's parameters is left out.
    return Json { { "config", { { "features", { { "multi_agent_v2", true } } }, { "mcp_servers", std::move(table) } } } };
}

// `bridges` and `params` are held by reference across suspensions, so the caller must keep both
// alive until the awaitable finishes.
boost::asio::awaitable<std::expected<void, std::string>> verify_native_codex_bridges(
    agents::ChildAgentState& bridges, std::string method, const Json& params)
{
    if (!requests_native_codex(method, params))
        co_return std::expected<void, std::string> {};
    const auto* servers = value_at(params, { "config", "mcp_servers" });
    // Only servers listed in these parameters are seen; inherited ones count only after the merge
    // above.
    if (!servers || !servers->is_object())
        co_return std::expected<void, std::string> {};

    for (const auto& [name, server] : servers->items()) {
        // Only a literal false switches an entry off. This comes before the argument checks, so a
        // disabled bridge that is stale or malformed does not block the start.
        if (const auto* enabled = value_at(server, { "enabled" }); enabled && *enabled == false)
            continue;
        if (!is_bridge_entry(name, server))
            continue;
        agents::BridgeServerEntry entry { name, {}, {} };
        const auto* args = value_at(server, { "args" });
        if (!args || !args->is_array())
            co_return native_refusal("The native thread's Tavrin Zedi project bridge has invalid arguments.");
        for (const auto& arg : *args) {
            if (!arg.is_string())
                co_return native_refusal("The native thread's Tavrin Zedi project bridge has invalid arguments.");
            entry.args.push_back(arg.get<std::string>());
        }
        if (const auto* command = value_at(server, { "command" }); command && command->is_string())
            entry.command = command->get<std::string>();

        // Only the exact pair of bridge argument and session file can be matched to a session
        // here. Other shapes are left to the liveness check.
        if (entry.args.size() == 2 && entry.args[0] == agents::bridge_argument) {
            auto looking = serves_delegation_bridge(bridges, entry.args[1]);
            bool delegates = co_await std::move(looking);
            if (delegates)
                co_return native_refusal("Native Codex sub-agents cannot run with a Tavrin Zedi delegation bridge. Reconfigure "
                                 "this thread's sub-agent mode before starting.");
        }
        auto checking = agents::is_live_bridge_server(bridges, std::move(entry));
        bool live = co_await std::move(checking);
        if (!live)
            co_return native_refusal("The native thread's Tavrin Zedi project bridge is no longer active.");
    }
    co_return std::expected<void, std::string> {};
}

std::expected<std::string, std::string> native_startup_cwd(const Json& params)
{
    const auto* cwd = value_at(params, { "cwd" });
    // A missing, non-string or empty folder gives the same refusal; the type is tested before
    // get_ref, which would throw.
    if (!cwd || !cwd->is_string() || cwd->get_ref<const std::string&>().empty())
        return native_refusal(
            native_predispatch_refusal("Native Codex startup requires its working directory to verify inherited bridges."));
    return cwd->get<std::string>();
}

}
