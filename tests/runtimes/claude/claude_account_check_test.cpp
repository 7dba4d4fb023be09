#include "runtimes/claude/claude_account_check.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "claude_account_fixture.hpp"
#include "ipc/command_registry.hpp"
#include "provider_auth/billing.hpp"
#include "runtimes/claude/commands.hpp"
#include "runtimes/claude/claude_auth.hpp"

namespace tavrin_vazi_lib {
namespace {

using nlohmann::json;
using tavrin_test::run_task;

const std::string status_signed_out_document = R"({"loggedIn":false,"authMethod":"none","apiProvider":"firstParty"})";
const std::string status_subscription_document
    = R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","email":"a@example.com","subscriptionType":"max"})";

const std::string status_too_slow = "Claude Zedi took too long to verify your account. Try checking the connection again.";
const std::string status_not_started = "Claude Zedi could not start its account check. Try checking the connection again.";
const std::string status_unrecognized
    = "Claude Zedi returned an unrecognized account status. Try checking the connection again.";
const std::string status_unverified = "Claude Zedi could not verify your account. Try checking the connection again.";
const std::string status_other_credential
    = "Claude is set to subscription billing, but Claude Zedi selected a different credential or provider. Sign in "
      "with your Claude subscription in Models & accounts, or explicitly choose API key billing.";

template<typename T>
std::future<T> start_check(boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future);
}

TEST(ClaudeAuthStatusParsing, finds_the_document_behind_banners_and_terminal_wrapping)
{
    struct Case {
        std::string output;
        std::optional<json> expected;
    };
    const Case cases[] = {
        { R"({"loggedIn":false})", json { { "loggedIn", false } } },
        { "Update available!\n{\"loggedIn\":true,\"email\":\"a@b\"}\nbye\n",
            json { { "loggedIn", true }, { "email", "a@b" } } },
        { "{\n  \"loggedIn\": true,\n  \"email\": \"someone@exa\n   mple.com\"\n}\n",
            json { { "loggedIn", true }, { "email", "someone@example.com" } } },
        { "banner \xff\xfe {\"loggedIn\":false}", json { { "loggedIn", false } } },
        { "} nothing {", std::nullopt },
        { "no document at all", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_claude_auth_status(c.output), c.expected) << c.output;
}

class ClaudeAccountCheckTest : public tavrin_test::ClaudeAccountTest { };

TEST_F(ClaudeAccountCheckTest, the_status_run_accepts_only_a_clean_answer_from_the_subscription)
{
    struct Case {
        const char* what;
        std::string document;
        int exit_code;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        { "signed out, exit 1", status_signed_out_document, 1, std::nullopt },
        { "signed out, exit 0", status_signed_out_document, 0, std::nullopt },
        { "subscription", status_subscription_document, 0, std::nullopt },
        { "signed out other method, exit 1", R"({"loggedIn":false,"authMethod":"api_key"})", 1, status_unverified },
        { "subscription, exit 1", status_subscription_document, 1, status_unverified },
        { "key from the environment",
            R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","apiKeySource":"ANTHROPIC_API_KEY"})",
            0, status_other_credential },
        { "key source none", R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","apiKeySource":"none"})",
            0, std::nullopt },
        { "another provider", R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"bedrock"})", 0,
            status_other_credential },
        { "api key sign-in", R"({"loggedIn":true,"authMethod":"api_key","apiProvider":"firstParty"})", 0,
            status_other_credential },
        { "loggedIn not a boolean", R"({"loggedIn":"yes","authMethod":"claude.ai"})", 0, status_unrecognized },
        { "no JSON", "Something went wrong", 1, status_unrecognized },
        { "an array", "[1,2]", 0, status_unrecognized },
    };
    for (const auto& c : cases) {
        fake_says("auth-status", c.document);
        fake_says("auth-status-exit", std::to_string(c.exit_code));
        auto document = run_task(run_claude_auth_status(m_claude, m_home));
        if (c.refusal)
            EXPECT_EQ(document, std::unexpected(*c.refusal)) << c.what;
        else
            EXPECT_TRUE(document) << c.what << ": " << document.error();
    }
    auto args = tavrin_test::read_file(fake_file("args"));
    EXPECT_EQ(args, "--setting-sources\n\nauth\nstatus\n");
}

TEST_F(ClaudeAccountCheckTest, the_status_run_tells_a_missing_program_from_a_slow_one)
{
    auto missing = run_task(run_claude_auth_status(m_root.path() / "nowhere" / "claude", m_home));
    EXPECT_EQ(missing, std::unexpected(status_not_started));

    set_claude_account_limits({ .status_deadline = std::chrono::milliseconds(300) });
    fake_says("auth-status-sleep", "20");
    auto slow = run_task(run_claude_auth_status(m_claude, m_home));
    EXPECT_EQ(slow, std::unexpected(status_too_slow));
    int pid = std::stoi(tavrin_test::read_file(fake_file("status-pid")));
    for (int i = 0; i < 200 && tavrin_test::process_alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(tavrin_test::process_alive(pid)) << "the abandoned status run still runs";
}

TEST_F(ClaudeAccountCheckTest, subscription_signed_out_is_verified_but_not_signed_in)
{
    CommandRegistry registry;
    claude_account::register_commands(registry);
    auto answer = run_task((*registry.task("claude_runtime_status"))(
        CommandInvocation("claude_runtime_status", "main", json::object(), m_app)));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(std::holds_alternative<JsonText>(*answer)) << "the members go out in their order";
    EXPECT_EQ(std::get<JsonText>(*answer).text,
        nlohmann::ordered_json::parse(R"({"available":true,"path":")" + m_claude.string()
            + R"x(","version":"2.1.300 (Claude Zedi)","loggedIn":false,"authVerified":true,"authMethod":"none",)x"
              R"("email":null,"subscriptionType":null,"billing":"subscription","warning":null})")
            .dump());
    EXPECT_FALSE(claude_auth_admits(*claude(), claude_auth_generation(m_app)));
}

TEST_F(ClaudeAccountCheckTest, subscription_signed_in_approves_the_generation)
{
    fake_says("signed-in", "");
    auto status = check();
    EXPECT_TRUE(status.logged_in);
    EXPECT_TRUE(status.auth_verified);
    EXPECT_EQ(status.auth_method, "claude.ai");
    EXPECT_EQ(status.email, "someone@example.com");
    EXPECT_EQ(status.subscription_type, "max");
    EXPECT_EQ(status.warning, std::nullopt);
    EXPECT_TRUE(claude_auth_admits(*claude(), claude_auth_generation(m_app)));
}

TEST_F(ClaudeAccountCheckTest, a_status_failure_becomes_the_warning_and_withholds_approval)
{
    fake_says("auth-status", "garbage");
    auto status = check();
    EXPECT_FALSE(status.auth_verified);
    EXPECT_FALSE(status.logged_in);
    EXPECT_EQ(status.auth_method, std::nullopt);
    EXPECT_EQ(status.warning, status_unrecognized);
}

TEST_F(ClaudeAccountCheckTest, api_key_billing_without_a_key_is_verified_but_not_signed_in)
{
    set_billing(R"("apiKey")");
    auto missing = check();
    EXPECT_FALSE(missing.logged_in);
    EXPECT_TRUE(missing.auth_verified);
    EXPECT_EQ(missing.billing, provider_auth::BillingChoice::apiKey);
    EXPECT_EQ(missing.warning, "Add an Anthropic API key, or switch Claude back to your subscription.");
    EXPECT_EQ(fake_runs(), 0u) << "API-key billing does not ask Claude Zedi";
}

TEST_F(ClaudeAccountCheckTest, a_saved_key_approves_api_key_billing_without_showing_the_key)
{
    set_billing(R"("apiKey")");
    save_anthropic_key("sk-ant-api03-secret-0123456789");
    auto text = status_text();
    EXPECT_NE(text.find(R"("loggedIn":true,"authVerified":true)"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-ant"), std::string::npos);
    EXPECT_TRUE(claude_auth_admits(*claude(), claude_auth_generation(m_app)));
}

TEST_F(ClaudeAccountCheckTest, version_warnings_come_before_the_key_message)
{
    tavrin_test::install_fake_runtime(m_claude, "2.1.250");
    set_billing(R"("apiKey")");
    EXPECT_EQ(check().warning,
        "Included wrap-up support requires Claude Zedi 2.1.277 or newer. Update Claude Zedi in Updates; normal Claude "
        "conversations remain available. Add an Anthropic API key, or switch Claude back to your subscription.");
}

// The store's real read limit of 4 seconds.
TEST_F(ClaudeAccountCheckTest, a_store_that_does_not_answer_leaves_the_account_unverified)
{
    set_billing(R"("apiKey")");
    m_store->hold(Step::Get);
    auto status = check();
    EXPECT_FALSE(status.auth_verified);
    EXPECT_FALSE(status.logged_in);
    EXPECT_EQ(status.warning,
        "The OS credential store didn't return the Anthropic API key. Check for a system prompt, then refresh.");
}

TEST_F(ClaudeAccountCheckTest, an_override_in_the_environment_is_warned_about_and_kept_from_the_child)
{
    m_env.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
    auto subscription = check();
    EXPECT_EQ(subscription.warning,
        "Tavrin Zedi ignores Anthropic credential, proxy, and hosted-provider environment overrides for Claude "
        "subscription sessions, so this provider uses only your Claude Zedi login.");
    EXPECT_FALSE(child_environment().contains("ANTHROPIC_BASE_URL"));

    set_billing(R"("apiKey")");
    save_anthropic_key("sk-ant-api03-secret-0123456789");
    invalidate_claude_auth(m_app);
    EXPECT_EQ(check().warning,
        "Tavrin Zedi ignores Anthropic credential, proxy, and hosted-provider environment overrides for Claude, so "
        "this provider uses only the Anthropic API key saved in Models & accounts.");
}

TEST_F(ClaudeAccountCheckTest, without_an_executable_or_a_billing_choice_the_check_says_why)
{
    set_billing("null");
    auto unset = check();
    EXPECT_TRUE(unset.available);
    EXPECT_EQ(unset.billing, std::nullopt);
    EXPECT_EQ(unset.version, "2.1.300 (Claude Zedi)");
    EXPECT_EQ(unset.warning, std::string(provider_auth::billing_read_error));

    set_billing(R"("apiKey")");
    m_env.set("ANTHROPIC_API_KEY", "");
    use_claude(m_root.path() / "missing" / "claude");
    auto missing = check();
    EXPECT_EQ(serialize_claude_runtime_status(missing).dump(),
        nlohmann::ordered_json::parse(R"({"available":false,"path":null,"version":null,"loggedIn":false,"authVerified":false,)"
                    R"("authMethod":null,"email":null,"subscriptionType":null,"billing":"apiKey","warning":)"
                    R"("TAVRIN_VAZI_CLAUDE_PATH does not point to a Claude Zedi executable. Update or remove it, then try again."})")
            .dump());
}

TEST_F(ClaudeAccountCheckTest, callers_that_wait_share_one_check)
{
    fake_says("signed-in", "");
    fake_says("auth-status-sleep", "1");
    auto first = start_check(claude_auth_check(m_app));
    auto second = start_check(claude_auth_check(m_app));
    auto a = first.get();
    auto b = second.get();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.logged_in);
    EXPECT_EQ(fake_runs(), 1u);

    // Nobody is running a check now: the next caller gets a fresh one.
    check();
    EXPECT_EQ(fake_runs(), 2u);
}

TEST_F(ClaudeAccountCheckTest, a_sign_in_during_the_check_voids_its_verdict)
{
    fake_says("signed-in", "");
    fake_says("auth-status-sleep", "1");
    auto running = start_check(claude_auth_check(m_app));
    for (int i = 0; i < 500 && !std::filesystem::exists(fake_file("status-pid")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    invalidate_claude_auth(m_app);
    auto status = running.get();
    EXPECT_FALSE(status.logged_in);
    EXPECT_FALSE(status.auth_verified);
    EXPECT_EQ(status.email, std::nullopt);
    EXPECT_EQ(status.warning, "A Claude Zedi sign-in started during this check. Check the connection again.");
    EXPECT_FALSE(claude_auth_admits(*claude(), claude_auth_generation(m_app)));

    std::filesystem::remove(fake_file("auth-status-sleep"));
    EXPECT_TRUE(check().logged_in) << "the next check runs afresh";
    EXPECT_EQ(fake_runs(), 2u);
}

TEST_F(ClaudeAccountCheckTest, a_key_change_during_the_check_voids_its_verdict)
{
    set_billing(R"("apiKey")");
    save_anthropic_key("sk-ant-api03-secret-0123456789");
    m_store->hold(Step::Get);
    auto running = start_check(claude_auth_check(m_app));
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    invalidate_claude_auth(m_app);
    m_store->release(Step::Get);
    auto status = running.get();
    EXPECT_FALSE(status.logged_in);
    EXPECT_EQ(status.warning, "Claude's billing or API key changed during this check. Check the connection again.");
}

TEST_F(ClaudeAccountCheckTest, a_launch_verification_holds_for_its_generation_and_billing_only)
{
    using provider_auth::BillingChoice;
    auto generation = claude_auth_generation(m_app);
    EXPECT_FALSE(provider_auth::claude_launch_verified(m_app, BillingChoice::subscription));
    provider_auth::remember_claude_launch_verified(m_app, generation, BillingChoice::subscription);
    EXPECT_TRUE(provider_auth::claude_launch_verified(m_app, BillingChoice::subscription));
    EXPECT_FALSE(provider_auth::claude_launch_verified(m_app, BillingChoice::apiKey));
    invalidate_claude_auth(m_app);
    EXPECT_FALSE(provider_auth::claude_launch_verified(m_app, BillingChoice::subscription));
    provider_auth::remember_claude_launch_verified(m_app, generation, BillingChoice::subscription);
    EXPECT_FALSE(provider_auth::claude_launch_verified(m_app, BillingChoice::subscription))
        << "an old generation's record is not kept";
}

TEST_F(ClaudeAccountCheckTest, the_real_claude_signed_out_and_signed_in)
{
    ASSERT_TRUE(std::filesystem::exists(tavrin_test::peer_claude())) << "run scripts/setup.sh to install the test peers";
    use_claude(tavrin_test::peer_claude());
    auto signed_out = check();
    EXPECT_TRUE(signed_out.auth_verified) << signed_out.warning.value_or("");
    EXPECT_FALSE(signed_out.logged_in);
    EXPECT_EQ(signed_out.auth_method, "none");
    EXPECT_TRUE(signed_out.version && signed_out.version->starts_with("2.1.")) << signed_out.version.value_or("");

    tavrin_test::write_subscription_login(m_home);
    invalidate_claude_auth(m_app);
    auto signed_in = check();
    EXPECT_TRUE(signed_in.auth_verified) << signed_in.warning.value_or("");
    EXPECT_TRUE(signed_in.logged_in);
    EXPECT_EQ(signed_in.auth_method, "claude.ai");
    EXPECT_EQ(signed_in.subscription_type, "max");
    EXPECT_TRUE(claude_auth_admits(*claude(), claude_auth_generation(m_app)));
}

}
}
