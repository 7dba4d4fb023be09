#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtimes/codex/codex_param_checks.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::codex_param_checks_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// --- delegation settings of thread starts ---

TEST(CodexDelegationConfig, an_empty_thread_start_states_every_delegation_setting_as_off)
{
    Json params = Json::object();
    ASSERT_TRUE(enforce_codex_delegation_config("thread/start", params));
    EXPECT_EQ(params, Json::parse(R"({"config":{"features":{"multi_agent":false,"multi_agent_v2":false},
        "agents":{"enabled":false}}})"));
}

TEST(CodexDelegationConfig, refusals_and_rewrites_by_case)
{
    const std::string dotted = "Thread delegation settings must use the explicit managed configuration, not dotted overrides.";
    struct Case {
        const char* method;
        const char* params;
        const char* refusal; // empty: accepted
        const char* after;   // the rewritten request when accepted ("" skips the comparison)
    };
    const Case cases[] = {
        { "thread/resume", R"({"config":null})", "",
            R"({"config":{"features":{"multi_agent":false,"multi_agent_v2":false},"agents":{"enabled":false}}})" },
        { "thread/resume", R"({"config":{"features":null}})", "Thread startup features must be an object.", "" },
        { "thread/fork", R"([])", "Thread startup requires an object.", "" },
        { "thread/start", R"({"config":"x"})", "Thread startup config must be an object.", "" },
        { "thread/start", R"({"config":{"agents.max_threads":4}})", dotted.c_str(), "" },
        { "thread/start", R"({"config":{"features.multi_agent_v2":true}})", dotted.c_str(), "" },
        { "thread/start", R"({"config":{"agents":{"max_threads":4}}})", "",
            R"({"config":{"agents":{"max_threads":4,"enabled":false},
                "features":{"multi_agent":false,"multi_agent_v2":false}}})" },
        { "thread/start", R"({"config":{"features":{"multi_agent_v2.enabled":true}}})",
            "Thread delegation settings cannot use dotted feature overrides.", "" },
        { "thread/start", R"({"config":{"features":{"multi_agent_v2":{"enabled":true,"other":1}}}})", "",
            R"({"config":{"features":{"multi_agent_v2":{"enabled":true,"other":1},"multi_agent":true},
                "agents":{"enabled":true}}})" },
        { "thread/start", R"({"config":{"features":{"multi_agent_v2":{"other":1}}}})",
            "Native Codex V2 configuration requires an explicit enabled flag.", "" },
        { "thread/start", R"({"config":{"features":{"multi_agent_v2":"yes"}}})",
            "Native Codex V2 configuration has an invalid enabled flag.", "" },
        { "thread/start", R"({"config":{"profile":"p","features":{"multi_agent_v2":true}}})",
            "Native Codex startup must use explicit MCP tables without alternate configuration profiles.", "" },
        { "thread/start", R"({"config":{"mcp_servers.docs.command":"x","features":{"multi_agent_v2":true}}})",
            "Native Codex startup must use explicit MCP tables without alternate configuration profiles.", "" },
        { "thread/start", R"({"config":{"profile":"p"}})", "", "" },
        { "thread/start", R"({"config":{"features":{"multi_agent":true}}})",
            "Tavrin Zedi supports only the explicitly selected native Codex V2 route.", "" },
        { "thread/start", R"({"config":{"features":{"multi_agent":false}}})", "",
            R"({"config":{"features":{"multi_agent":false,"multi_agent_v2":false},"agents":{"enabled":false}}})" },
        { "thread/start", R"({"config":{"features":{"multi_agent":1}}})",
            "Native Codex legacy configuration has an invalid enabled flag.", "" },
        { "thread/start", R"({"config":{"agents":null}})", "Thread startup agents must be an object.", "" },
        { "thread/start", R"({"config":{"agents":{"enabled":"no"}}})",
            "Native Codex agents require a boolean enabled flag.", "" },
        { "thread/start", R"({"config":{"agents":{"enabled":true}}})",
            "Native Codex agents require the explicitly selected V2 route.", "" },
        { "turn/start", R"({"config":{"features":{"multi_agent":true}}})", "",
            R"({"config":{"features":{"multi_agent":true}}})" },
    };
    for (const auto& [method, text, refusal, after] : cases) {
        Json params = Json::parse(text);
        auto outcome = enforce_codex_delegation_config(method, params);
        if (std::string(refusal).empty()) {
            EXPECT_TRUE(outcome) << text << ": " << (outcome ? "" : outcome.error());
            if (std::string(after).size()) {
                EXPECT_EQ(params, Json::parse(after)) << text;
            }
        } else {
            ASSERT_FALSE(outcome) << text;
            EXPECT_EQ(outcome.error(), refusal) << text;
        }
    }
}

// --- OpenRouter relay address ---

TEST(CodexOpenRouterInjection, only_an_openrouter_start_with_a_running_relay_gets_the_address)
{
    const std::string relay = "http://127.0.0.1:4000/token";
    struct Case {
        const char* params;
        bool relay_runs;
        const char* after;
    };
    const Case cases[] = {
        { R"({"modelProvider":"openrouter"})", true,
            R"({"modelProvider":"openrouter","config":{"model_providers":{"openrouter":{"base_url":"http://127.0.0.1:4000/token"}}}})" },
        { R"({"modelProvider":"openrouter","config":"x"})", true,
            R"({"modelProvider":"openrouter","config":{"model_providers":{"openrouter":{"base_url":"http://127.0.0.1:4000/token"}}}})" },
        { R"({"modelProvider":"openrouter","config":{"model":"m","model_providers":{"openrouter":{"base_url":"elsewhere","name":"n"}}}})",
            true,
            R"({"modelProvider":"openrouter","config":{"model":"m","model_providers":{"openrouter":{"base_url":"http://127.0.0.1:4000/token","name":"n"}}}})" },
        { R"({"config":{"model_provider":"openrouter"}})", true, R"({"config":{"model_provider":"openrouter"}})" },
        { R"({"modelProvider":"openai"})", true, R"({"modelProvider":"openai"})" },
        { R"({"modelProvider":"openrouter"})", false, R"({"modelProvider":"openrouter"})" },
        { R"("openrouter")", true, R"("openrouter")" },
    };
    for (const auto& [text, relay_runs, after] : cases) {
        Json params = Json::parse(text);
        inject_openrouter_proxy_config(params, relay_runs ? std::optional(relay) : std::nullopt);
        EXPECT_EQ(params, Json::parse(after)) << text;
    }
}

// --- validation of pass-through parameters ---

std::string refusal_of(std::string_view method, Json params)
{
    auto outcome = validate_rpc_params_now(method, params);
    return outcome ? "" : outcome.error();
}

TEST(CodexParamValidation, command_arrays_are_bounded_in_count_and_size)
{
    const std::string oversized = "command/exec received an invalid or oversized command";
    auto with = [](Json command) { return Json { { "command", std::move(command) } }; };
    EXPECT_EQ(refusal_of("command/exec", Json::object()), "command/exec requires a command array");
    EXPECT_EQ(refusal_of("command/exec", with("ls")), "command/exec requires a command array");
    EXPECT_EQ(refusal_of("command/exec", with(Json::array())), oversized);
    EXPECT_EQ(refusal_of("command/exec", with(Json(std::vector<std::string>(257, "a")))), oversized);
    EXPECT_EQ(refusal_of("command/exec", with(Json::array({ "ls", "" }))), oversized);
    EXPECT_EQ(refusal_of("command/exec", with(Json::array({ "ls", 1 }))), oversized);
    EXPECT_EQ(refusal_of("command/exec", with(Json::array({ std::string(32'769, 'a') }))), oversized);
    // The largest command passes this rule and meets the next one.
    EXPECT_EQ(refusal_of("command/exec", with(Json(std::vector<std::string>(256, std::string(32'768, 'a'))))),
        "command/exec requires a working directory");
}

TEST(CodexParamValidation, sandbox_modes_and_configuration_keys)
{
    EXPECT_EQ(refusal_of("thread/start", { { "sandbox", "workspace-write" } }), "");
    EXPECT_EQ(refusal_of("thread/fork", Json::object()), "");
    EXPECT_EQ(refusal_of("thread/start", { { "sandbox", "workspaceWrite" } }),
        "thread/start received an unknown sandbox mode");
    EXPECT_EQ(refusal_of("thread/resume", { { "sandbox", nullptr } }), "thread/resume received an unknown sandbox mode");

    const std::string only_mcp = "Tavrin Zedi only permits MCP server settings through the desktop bridge";
    EXPECT_EQ(refusal_of("config/value/write", { { "keyPath", "mcp_servers" } }), only_mcp);
    EXPECT_EQ(refusal_of("config/value/delete", { { "keyPath", "model" } }), only_mcp);
    EXPECT_EQ(refusal_of("config/value/write", { { "keyPath", "mcp_servers." + std::string(245, 'x') } }), only_mcp);
    EXPECT_EQ(refusal_of("config/value/write", { { "keyPath", "mcp_servers.a" } }), "");
    EXPECT_EQ(refusal_of("model/list", "anything"), "");
}

/// A project folder with a linked worktree whose shared Git folder lies outside it.
struct Workspace {
    tavrin_test::TempDir root;
    fs::path repo = fs::canonical(root.path()) / "repo";
    fs::path worktree = fs::canonical(root.path()) / "linked";
    fs::path sibling = fs::canonical(root.path()) / "sibling";

    Workspace()
    {
        fs::create_directories(repo / "sub");
        fs::create_directories(sibling);
        git({ "-C", repo.string(), "init", "-q" });
        git({ "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "c" });
        git({ "-C", repo.string(), "worktree", "add", "-q", worktree.string() });
        fs::create_symlink(worktree, root.path() / "link-to-worktree");
        tavrin_test::write_file(worktree / "file.txt", "x");
    }

    static void git(std::vector<std::string> arguments)
    {
        std::string command = "git";
        for (const auto& argument : arguments)
            command += " '" + argument + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static Json turn(const fs::path& cwd, Json roots)
    {
        return { { "cwd", cwd.string() },
            { "sandboxPolicy", { { "type", "workspaceWrite" }, { "writableRoots", std::move(roots) } } } };
    }
};

TEST(CodexParamValidation, working_directory_and_policy_rules_in_order)
{
    Workspace space;
    auto cwd = space.worktree.string();
    auto policy = [&](Json sandbox) { return Json { { "cwd", cwd }, { "sandboxPolicy", std::move(sandbox) } }; };
    EXPECT_EQ(refusal_of("turn/start", { { "cwd", "" } }), "turn/start requires a working directory");
    EXPECT_EQ(refusal_of("turn/start", { { "cwd", (space.root.path() / "missing").string() } }),
        "turn/start working directory is unavailable: No such file or directory");
    EXPECT_EQ(refusal_of("turn/start", { { "cwd", (space.worktree / "file.txt").string() } }),
        "turn/start working directory is not a folder");
    EXPECT_EQ(refusal_of("turn/start", { { "cwd", cwd } }), "turn/start requires an explicit sandbox policy");
    EXPECT_EQ(refusal_of("turn/start", policy({ { "type", "fullAccess" } })), "turn/start received an unknown sandbox policy");
    EXPECT_EQ(refusal_of("turn/start", policy({ { "mode", "readOnly" } })), "turn/start received an unknown sandbox policy");
    EXPECT_EQ(refusal_of("turn/start", policy({ { "type", "readOnly" } })), "");
    EXPECT_EQ(refusal_of("command/exec", { { "command", { "ls" } }, { "cwd", cwd }, { "sandboxPolicy", { { "type", "dangerFullAccess" } } } }), "");
    EXPECT_EQ(refusal_of("turn/start", policy({ { "type", "workspaceWrite" } })), "workspaceWrite requires writable roots");
    EXPECT_EQ(refusal_of("turn/start", Workspace::turn(cwd, Json::array())), "workspaceWrite requires 1\u201316 writable roots");
    // Seventeen roots are refused before any of them is looked at.
    EXPECT_EQ(refusal_of("turn/start", Workspace::turn(cwd, Json(std::vector<std::string>(17, "/nowhere")))),
        "workspaceWrite requires 1\u201316 writable roots");
}

TEST(CodexParamValidation, writable_roots_by_case)
{
    Workspace space;
    auto cwd = space.worktree;
    auto shared_git = space.repo / ".git";
    struct Case {
        Json roots;
        std::string refusal;
    };
    const Case cases[] = {
        { Json::array({ (cwd / "sub-missing").string() }),
            "workspaceWrite root `" + (cwd / "sub-missing").string() + "` is unavailable: No such file or directory" },
        { Json::array({ 7 }), "workspaceWrite roots must be paths" },
        { Json::array({ "/" }), "workspaceWrite cannot grant a filesystem root" },
        { Json::array({ (cwd / "file.txt").string() }), "workspaceWrite cannot grant a filesystem root" },
        { Json::array({ space.sibling.string() }),
            "workspaceWrite roots must stay inside the working directory or match its shared Git directory" },
        { Json::array({ (space.repo / "sub").string() }),
            "workspaceWrite roots must stay inside the working directory or match its shared Git directory" },
        { Json::array({ shared_git.string() }), "workspaceWrite must grant its working directory" },
        { Json::array({ cwd.string(), shared_git.string() }), "" },
        { Json::array({ (space.root.path() / "link-to-worktree").string() }), "" },
        { Json::array({ cwd.string() + "/", (cwd / ".").string() }), "" },
    };
    for (const auto& [roots, refusal] : cases)
        EXPECT_EQ(refusal_of("turn/start", Workspace::turn(cwd, roots)), refusal) << roots.dump();
}

TEST(CodexParamValidation, a_root_given_through_a_link_goes_out_as_the_folder_that_was_checked)
{
    Workspace space;
    auto link = space.root.path() / "link-to-worktree";
    auto params = Workspace::turn(link, Json::array({ link.string() }));
    ASSERT_TRUE(validate_rpc_params_now("turn/start", params));
    // Re-pointing the link afterwards cannot widen what the sandbox may write.
    EXPECT_EQ(params["sandboxPolicy"]["writableRoots"], Json::array({ space.worktree.string() }));
    EXPECT_EQ(params["cwd"], link.string());
}

}
}
