#include "runtimes/claude/claude_launch_environment.hpp"

#include <set>
#include <string>
#include <vector>

#include "claude_account_fixture.hpp"
#include "git/project_git/tool_search_path.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::run_task;

// Runs the built command as an account status run of the fake, which dumps its environment.
void run_fake_status(process::Command command)
{
    command.arg("--setting-sources").arg("").arg("auth").arg("status");
    auto run = run_task(process::run_bounded_checked(std::move(command), std::chrono::seconds(30)));
    ASSERT_TRUE(run);
}

class ClaudeLaunchEnvironmentTest : public tavrin_test::ClaudeAccountTest {
protected:
    // A command has no empty state, so the answer travels in an optional.
    std::optional<std::expected<BilledClaudeCommand, std::string>> billed()
    {
        return run_task([](SharedState& app, std::filesystem::path claude, std::filesystem::path home)
                            -> boost::asio::awaitable<std::optional<std::expected<BilledClaudeCommand, std::string>>> {
            auto state = app.try_get<provider_auth::ProviderAuthState>();
            auto building = billed_claude_command(*state, claude, home);
            auto command = co_await std::move(building);
            co_return command;
        }(m_app, m_claude, m_home));
    }
};

TEST_F(ClaudeLaunchEnvironmentTest, every_child_loses_the_removed_variables_and_gets_columns_colour_and_path)
{
    std::set<std::string> distinct(claude_removed_variables.begin(), claude_removed_variables.end());
    EXPECT_EQ(distinct.size(), claude_removed_variables.size()) << "a name is listed twice";
    for (const auto& name : claude_removed_variables)
        m_env.set(std::string(name), "from-the-user");
    m_env.set("COLUMNS", "80");
    m_env.set("HTTPS_PROXY", "http://127.0.0.1:9");

    run_fake_status(subscription_only_command(m_claude, m_home));
    auto child = child_environment();
    for (const auto& name : claude_removed_variables)
        EXPECT_FALSE(child.contains(std::string(name))) << name;
    EXPECT_EQ(child["COLUMNS"], "1000");
    EXPECT_EQ(child["NO_COLOR"], "1");
    EXPECT_EQ(child["PATH"], project_git::tool_search_path(std::string(std::getenv("PATH")), m_home));
    EXPECT_EQ(child["HTTPS_PROXY"], "http://127.0.0.1:9") << "proxy settings are the user's to keep";
}

// Claude has no use for the keys of the OpenAI side; every command it runs could print them.
TEST_F(ClaudeLaunchEnvironmentTest, every_child_loses_the_other_providers_credentials_and_keeps_the_rest)
{
    const std::vector<std::string> removed { "OPENAI_API_KEY", "OPENAI_ORG_ID", "OPENAI_SOMETHING_NEW", "CODEX_API_KEY",
        "AZURE_OPENAI_API_KEY", "OPENROUTER_API_KEY", "OPENROUTER_ANYTHING", "LMSTUDIO_API_KEY" };
    const std::vector<std::string> kept { "CODEX_HOME", "OPENAI", "MY_OPENAI_API_KEY", "AWS_REGION", "HTTPS_PROXY" };
    for (const auto& name : removed)
        m_env.set(name, "secret-of-" + name);
    for (const auto& name : kept)
        m_env.set(name, "kept-" + name);

    run_fake_status(subscription_only_command(m_claude, m_home));
    auto child = child_environment();
    for (const auto& name : removed)
        EXPECT_FALSE(child.contains(name)) << name;
    for (const auto& name : kept)
        EXPECT_EQ(child[name], "kept-" + name) << name;
}

TEST_F(ClaudeLaunchEnvironmentTest, api_key_billing_sets_the_saved_key_over_an_inherited_one)
{
    set_billing(R"("apiKey")");
    save_anthropic_key("sk-ant-api03-saved-key-0123456789");
    m_env.set("ANTHROPIC_API_KEY", "sk-ant-api03-inherited-0123456789");

    auto answer = billed();
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "");
    auto& built = **answer;
    EXPECT_TRUE(built.api_key_set);
    run_fake_status(std::move(built.command));
    EXPECT_EQ(child_environment()["ANTHROPIC_API_KEY"], "sk-ant-api03-saved-key-0123456789");
    EXPECT_EQ(tavrin_test::read_file(fake_file("args")).find("sk-ant"), std::string::npos);
}

TEST_F(ClaudeLaunchEnvironmentTest, subscription_billing_gives_no_key_to_the_child)
{
    set_billing(R"("subscription")");
    save_anthropic_key("sk-ant-api03-saved-key-0123456789");
    m_env.set("ANTHROPIC_API_KEY", "sk-ant-api03-inherited-0123456789");

    auto answer = billed();
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "");
    auto& built = **answer;
    EXPECT_FALSE(built.api_key_set);
    run_fake_status(std::move(built.command));
    auto dump = tavrin_test::read_file(fake_file("env")) + tavrin_test::read_file(fake_file("args"));
    EXPECT_EQ(dump.find("ANTHROPIC_API_KEY"), std::string::npos);
    EXPECT_EQ(dump.find("sk-ant-api03"), std::string::npos);
}

TEST_F(ClaudeLaunchEnvironmentTest, a_credential_that_cannot_be_had_builds_no_command)
{
    set_billing(R"("apiKey")");
    auto answer = billed();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(),
        "Claude is set to bill an Anthropic API key, but none is saved. Add one in Settings \u203a Models & accounts, "
        "or switch Claude back to your subscription.");
}

TEST_F(ClaudeLaunchEnvironmentTest, an_override_counts_when_present_even_empty)
{
    EXPECT_FALSE(claude_credential_override_present());
    for (const auto& name : tavrin_test::claude_override_names) {
        tavrin_test::ScopedEnv scoped(name.c_str(), "");
        EXPECT_TRUE(claude_credential_override_present()) << name;
    }
    // Removed from children, but not a reason to warn.
    tavrin_test::ScopedEnv profile("AWS_PROFILE", "work");
    EXPECT_FALSE(claude_credential_override_present());
}

// The real Claude Zedi would switch to Bedrock and take a foreign token from these; the
// launch environment keeps it on the user's own subscription.
TEST_F(ClaudeLaunchEnvironmentTest, the_real_claude_ignores_provider_switches_and_tokens_of_the_user)
{
    ASSERT_TRUE(std::filesystem::exists(tavrin_test::peer_claude())) << "run scripts/setup.sh to install the test peers";
    tavrin_test::write_subscription_login(m_home);
    m_env.set("CLAUDE_CODE_USE_BEDROCK", "1");
    m_env.set("CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-someone-else");
    m_env.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");

    auto document = run_task(run_claude_auth_status(tavrin_test::peer_claude(), m_home));
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ((*document)["loggedIn"], true);
    EXPECT_EQ((*document)["authMethod"], "claude.ai");
    EXPECT_EQ((*document)["apiProvider"], "firstParty");
}

}
}
