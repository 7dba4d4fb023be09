/*
 * Exercises the checks made before a thread with native sub-agents is started. A request counts as
 * native by its method and a feature flag. It is then held to a minimum version, a provider and
 * valid child settings, while the auto-compaction limits apply to other requests as well. The
 * inherited server configuration is merged with the thread's own, and each enabled bridge found in
 * a native start must belong to a registered session without delegation targets. Exact error texts
 * are compared, so rewording a message means changing it here too.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "agents/live_bridge_server.hpp"
#include "runtimes/codex/codex_native_checks.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::codex_native_checks_test {
namespace {

using Json = nlohmann::json;
using tavrin_test::run_task;

// Turns the outcome into text, with an empty string for acceptance. The default version is the
// lowest one accepted, so tests that do not pass a version cannot fail on that check.
std::string runtime_refusal(const char* method, const Json& params, const char* version = "codex-cli 0.161.0")
{
    auto outcome = validate_native_codex_runtime(method, params, version);
    return outcome ? "" : outcome.error();
}

// The smallest start that is accepted as native. Extra settings are merged at the top level of
// config only, so passing a features member would replace the whole object and drop the flag.
Json native_start(Json extra_config = Json::object())
{
    Json params { { "modelProvider", "openai" }, { "config", { { "features", { { "multi_agent_v2", true } } } } } };
    params["config"].update(extra_config);
    return params;
}

TEST(CodexNativeChecks, native_starts_are_recognised_by_the_v2_flag)
{
    // The flag may be a plain true or an object with enabled set to true, and it counts for
    // thread/start and thread/fork but not for turn/start.
    EXPECT_TRUE(requests_native_codex("thread/start", native_start()));
    EXPECT_TRUE(requests_native_codex("thread/fork",
        Json::parse(R"({"config":{"features":{"multi_agent_v2":{"enabled":true}}}})")));
    EXPECT_FALSE(requests_native_codex("thread/start",
        Json::parse(R"({"config":{"features":{"multi_agent_v2":{"enabled":false}}}})")));
    EXPECT_FALSE(requests_native_codex("turn/start", native_start()));
    EXPECT_FALSE(requests_native_codex("thread/start", Json::object()));
}

TEST(CodexNativeChecks, auto_compaction_window_applies_to_every_request)
{
    const std::string window = "Codex auto-compaction must be a whole token count from 100,000 to 1,000,000.";
    const std::string scope = "Codex auto-compaction must count the full active context.";
    // A null scope leaves the member out, while a null limit is sent as null, so the two defaults
    // test different things.
    auto turn = [](Json limit, Json scope_value = nullptr) {
        Json config { { "model_auto_compact_token_limit", std::move(limit) } };
        if (!scope_value.is_null())
            config["model_auto_compact_token_limit_scope"] = std::move(scope_value);
        return Json { { "config", std::move(config) } };
    };
    // Both ends of the range are allowed: 99,999 and 1,000,001 fail, 100,000 and 1,000,000 pass.
    // Fractions, numeric strings and booleans are refused, not converted.
    EXPECT_EQ(runtime_refusal("turn/start", turn(99'999, "total")), window);
    EXPECT_EQ(runtime_refusal("turn/start", turn(1'000'001, "total")), window);
    EXPECT_EQ(runtime_refusal("turn/start", turn(-1, "total")), window);
    EXPECT_EQ(runtime_refusal("turn/start", turn(150'000.5, "total")), window);
    EXPECT_EQ(runtime_refusal("turn/start", turn("150000", "total")), window);
    EXPECT_EQ(runtime_refusal("turn/start", turn(true, "total")), window);
    // With a valid limit the scope becomes compulsory and must be "total"; leaving it out gives
    // the same refusal as a wrong value.
    EXPECT_EQ(runtime_refusal("turn/start", turn(100'000)), scope);
    EXPECT_EQ(runtime_refusal("turn/start", turn(100'000, "turn")), scope);
    EXPECT_EQ(runtime_refusal("turn/start", turn(100'000, "total")), "");
    EXPECT_EQ(runtime_refusal("turn/start", turn(1'000'000, "total")), "");
    // A null limit counts as no limit, so the missing scope is not complained about.
    EXPECT_EQ(runtime_refusal("turn/start", turn(nullptr)), "");
}

TEST(CodexNativeChecks, native_starts_need_a_recent_codex_the_openai_provider_and_valid_child_settings)
{
    const std::string version = "Native Codex sub-agents need Codex 0.161.0 or newer. Update Codex before using this mode.";
    const std::string provider = "Native Codex sub-agents are available only for the OpenAI provider.";
    const std::string model = "The native Codex child model must be a valid identifier.";
    const std::string effort = "The native Codex child reasoning effort is invalid.";
    EXPECT_EQ(runtime_refusal("thread/start", native_start(), "codex-cli 0.160.9"), version);
    // A pre-release comes before its release in semantic versioning, so 0.161.0-beta is still too
    // old. A text without a version is refused in the same way.
    EXPECT_EQ(runtime_refusal("thread/start", native_start(), "codex-cli 0.161.0-beta"), version);
    EXPECT_EQ(runtime_refusal("thread/start", native_start(), "no version"), version);
    EXPECT_EQ(runtime_refusal("thread/start", native_start(), "codex-cli 0.161.0"), "");
    EXPECT_EQ(runtime_refusal("thread/start", native_start(), "codex-cli 1.0.0"), "");
    // Only the native route is held to the version.
    EXPECT_EQ(runtime_refusal("thread/start", Json::object(), "codex-cli 0.100.0"), "");

    // The provider may come from config when the request has no modelProvider of its own.
    auto via_config = native_start({ { "model_provider", "openai" } });
    via_config.erase("modelProvider");
    EXPECT_EQ(runtime_refusal("thread/start", via_config), "");
    auto openrouter = native_start({ { "model_provider", "openai" } });
    // Both places name a provider here, and the refusal shows that the request's own member wins
    // over the one in config.
    openrouter["modelProvider"] = "openrouter";
    EXPECT_EQ(runtime_refusal("thread/start", openrouter), provider);
    auto no_provider = native_start();
    no_provider.erase("modelProvider");
    EXPECT_EQ(runtime_refusal("thread/start", no_provider), provider);

    // A discarded value means "leave this member out". Null cannot serve for that, because an
    // explicit null is itself one of the inputs to be refused.
    auto child = [](Json model_value, Json effort_value) {
        Json agents = Json::object();
        if (!model_value.is_discarded())
            agents["default_subagent_model"] = std::move(model_value);
        if (!effort_value.is_discarded())
            agents["default_subagent_reasoning_effort"] = std::move(effort_value);
        return native_start({ { "agents", std::move(agents) } });
    };
    const Json none(Json::value_t::discarded);
    EXPECT_EQ(runtime_refusal("thread/start", child("gpt-5.1/codex:mini_2", "ultra")), "");
    // A space is not allowed in a model name, whereas the dot, slash, colon, hyphen and underscore
    // in the accepted name above are. The longest accepted name has 200 characters.
    EXPECT_EQ(runtime_refusal("thread/start", child("gpt 5", none)), model);
    EXPECT_EQ(runtime_refusal("thread/start", child(std::string(201, 'm'), none)), model);
    EXPECT_EQ(runtime_refusal("thread/start", child(std::string(200, 'm'), none)), "");
    EXPECT_EQ(runtime_refusal("thread/start", child(nullptr, none)), model);
    EXPECT_EQ(runtime_refusal("thread/start", child(none, "minimal")), effort);
    EXPECT_EQ(runtime_refusal("thread/start", child(none, nullptr)), effort);
    EXPECT_EQ(runtime_refusal("thread/start", child(none, "xhigh")), "");
}

TEST(CodexNativeChecks, inherited_servers_merge_member_by_member_under_the_thread)
{
    // Each server tries one merge rule: docs exists on both sides as an object, tools is an object
    // on one side and a string on the other, fresh belongs only to the thread, and kept is only
    // inherited.
    auto thread = native_start({ { "mcp_servers",
        { { "docs", { { "args", { "y" } } } }, { "tools", "whole" }, { "fresh", { { "command", "f" } } } } } });
    Json inherited { { "mcp_servers",
        { { "docs", { { "command", "a" }, { "args", { "x" } } } }, { "tools", { { "command", "t" } } }, { "kept", 1 } } } };
    auto effective = native_codex_effective_bridge_params(thread, inherited);
    ASSERT_TRUE(effective);
    // docs keeps the inherited command but takes the thread's args, because arrays are replaced,
    // not joined. The string for tools replaces the inherited object outright. The result holds
    // only config; modelProvider is not carried over.
    EXPECT_EQ(*effective, Json::parse(R"({"config":{"features":{"multi_agent_v2":true},"mcp_servers":{
        "docs":{"command":"a","args":["y"]},"tools":"whole","fresh":{"command":"f"},"kept":1}}})"));

    // An empty object means that nothing is inherited, which is fine. Null means the inherited
    // configuration is not known, and that has to stop the start.
    EXPECT_EQ(native_codex_effective_bridge_params(thread, Json::object())->at("/config/mcp_servers/docs"_json_pointer),
        Json::parse(R"({"args":["y"]})"));
    EXPECT_EQ(native_codex_effective_bridge_params(thread, nullptr).error(),
        "Could not verify inherited Tavrin Zedi bridges before native startup.");
    EXPECT_EQ(native_codex_effective_bridge_params(thread, { { "mcp_servers", "x" } }).error(),
        "Could not verify inherited Tavrin Zedi bridge configuration.");
    EXPECT_EQ(native_codex_effective_bridge_params(native_start({ { "mcp_servers", 3 } }), Json::object()).error(),
        "Native thread MCP configuration must be an object.");
}

/// Bridge sessions with one live registration, with or without delegation targets.
struct Bridges {
    // Must stay above folder, whose initializer calls root.path(), because members are initialized
    // in the order of their declaration.
    tavrin_test::TempDir root;
    agents::ChildAgentState state;
    // Only a path: nothing here creates the directory, so it is the registration in state that
    // makes this session count as live.
    std::filesystem::path folder = root.path() / "session-a";

    explicit Bridges(bool delegates)
    {
        auto session = std::make_shared<agents::ChildAgentSession>();
        session->folder = folder;
        // One target is enough to make the session a delegating one; without any, the bridge is
        // acceptable to a native thread.
        if (delegates) {
            agents::ChildAgentTarget target;
            target.id = "t";
            session->targets.push_back(target);
        }
        // The session map sits behind an asynchronous lock, so adding to it takes a coroutine that
        // is run to its end here. The lambda captures nothing and gets its data as parameters,
        // because parameters are kept in the coroutine frame while captures would live in the
        // closure object.
        run_task([](agents::ChildAgentState& bridges, std::shared_ptr<agents::ChildAgentSession> added)
                     -> boost::asio::awaitable<void> {
            auto sessions = co_await bridges.sessions->lock();
            sessions->emplace("a", std::move(added));
        }(state, std::move(session)));
    }

    // Builds an entry as a real bridge would have it: the bridge executable, then the marker
    // argument, then the path of the session file.
    Json server(std::string session_file) const
    {
        return { { "command", agents::bridge_executable().string() },
            { "args", { agents::bridge_argument, std::move(session_file) } } };
    }

    // Wraps the servers in an otherwise acceptable native start, so a non-empty answer comes from
    // the bridge check. An empty string means the start may go ahead.
    std::string refusal(const Json& servers)
    {
        auto outcome = run_task(verify_native_codex_bridges(state, "thread/start", native_start({ { "mcp_servers", servers } })));
        return outcome ? "" : outcome.error();
    }
};

TEST(CodexNativeChecks, bridges_a_native_thread_sees_must_be_live_and_never_delegating)
{
    const std::string inactive = "The native thread's Tavrin Zedi project bridge is no longer active.";
    Bridges live(false);
    auto session_file = (live.folder / "session.json").string();
    EXPECT_EQ(live.refusal({ { "tavrin_agents", live.server(session_file) } }), "");
    // The entry is well formed, but no registered session has this folder.
    EXPECT_EQ(live.refusal({ { "tavrin_agents", live.server((live.root.path() / "closed" / "session.json").string()) } }),
        inactive);
    auto disabled = live.server("/closed/session.json");
    // A disabled server is skipped before its session is looked up, so the unknown path does no
    // harm.
    disabled["enabled"] = false;
    EXPECT_EQ(live.refusal({ { "tavrin_agents", disabled } }), "");
    // Recognised by its argument under any name, and then held to the bridge's name.
    EXPECT_EQ(live.refusal({ { "other", live.server(session_file) } }), inactive);
    // Neither the name nor the arguments mark this as a bridge, so it is left alone.
    EXPECT_EQ(live.refusal({ { "docs", { { "command", "x" }, { "args", { "y" } } } } }), "");
    auto foreign_command = live.server(session_file);
    // The live session file is not enough: the command must be the bridge executable as well.
    foreign_command["command"] = "/usr/bin/env";
    EXPECT_EQ(live.refusal({ { "tavrin_agents", foreign_command } }), inactive);
    // The second argument has to be text. The entry below has no args at all and is still
    // examined, because the name tavrin_agents is enough to mark it as a bridge.
    EXPECT_EQ(live.refusal({ { "tavrin_agents", { { "args", { agents::bridge_argument, 3 } } } } }),
        "The native thread's Tavrin Zedi project bridge has invalid arguments.");
    EXPECT_EQ(live.refusal({ { "tavrin_agents", { { "command", "x" } } } }),
        "The native thread's Tavrin Zedi project bridge has invalid arguments.");

    Bridges delegating(true);
    // The session is live and the entry is correct, so the delegation target alone causes this
    // refusal.
    EXPECT_EQ(delegating.refusal({ { "tavrin_agents", delegating.server((delegating.folder / "session.json").string()) } }),
        "Native Codex sub-agents cannot run with a Tavrin Zedi delegation bridge. Reconfigure this thread's sub-agent "
        "mode before starting.");
    // A start that is not native is not examined.
    auto plain = run_task(verify_native_codex_bridges(delegating.state, "thread/start",
        Json { { "config", { { "mcp_servers", { { "tavrin_agents", 1 } } } } } }));
    // The value 1 is no valid server entry, so passing proves that the servers were not looked at.
    EXPECT_TRUE(plain);
}

TEST(CodexNativeChecks, a_native_start_needs_its_working_directory)
{
    EXPECT_EQ(native_startup_cwd({ { "cwd", "/p" } }), "/p");
    // An empty path is treated like a missing one. The prefix is part of the expected text and has
    // to stay in front of the message.
    EXPECT_EQ(native_startup_cwd({ { "cwd", "" } }).error(),
        "TAVRIN_NOT_DISPATCHED: Native Codex startup requires its working directory to verify inherited bridges.");
}

}
}
