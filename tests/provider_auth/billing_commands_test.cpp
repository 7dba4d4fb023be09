/*
 * Runs the provider billing commands by name through a command registry and checks what a page
 * would receive, along with the side effects: the saved choice file, stops of the Codex app server
 * and the Claude generation counter. The fixture registers the commands and the application state,
 * then swaps in the fake Codex, so a test sets flags on that fake or takes a lock first and calls
 * the command afterwards. Refusal tests check the exact message and, in most cases, that nothing
 * was written.
 */
#include "provider_auth/billing_commands.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/initial_state.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "key_test_support.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "provider_auth/provider_locks.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "support/async_support.hpp"
#include "support/fake_codex_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::provider_auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::run_task;

// The application's state with a fake Codex runtime, an in-memory credential store and a
// private application-data folder.
class BillingCommandsTest : public tavrin_test::CredentialStoreTest {
protected:
    // The state has to be registered before RuntimeState is fetched, because the pointer is used
    // without a check. Replacing codex last makes the commands reach the fake.
    void SetUp() override
    {
        CredentialStoreTest::SetUp();
        register_billing_commands(m_registry);
        register_initial_state(m_app);
        m_app.try_get<RuntimeState>()->codex = m_codex;
    }

    // Runs the command to its end before returning, so a test can inspect files and counters
    // straight away. The name must be registered, since the lookup is dereferenced directly.
    CommandResult call(const char* name, json arguments = json::object())
    {
        return run_task((*m_registry.task(name))(CommandInvocation(name, "main", std::move(arguments), m_app)));
    }

    // The answer as the page receives it: JSON text.
    std::string text(const CommandResult& result)
    {
        EXPECT_TRUE(result) << result.error();
        // Text that is already written is returned untouched, which keeps its key order. A json
        // value is dumped instead, and nlohmann's default object sorts its keys, so "anthropic"
        // would come before "openai". A null value dumps as "null", the answer expected from a
        // successful set.
        if (auto* written = std::get_if<JsonText>(&*result))
            return written->text;
        return std::get<json>(*result).dump();
    }

    void run_app_server()
    {
        auto runtime = m_app.try_get<RuntimeState>();
        auto server = m_codex->server;
        // Both pointers are passed as parameters, not captured, so the coroutine frame owns copies
        // of them. The slot is filled while its lock is held.
        run_task([](std::shared_ptr<RuntimeState> state, std::shared_ptr<AppServer> running)
                     -> boost::asio::awaitable<void> {
            auto slot = co_await state->app_server.lock();
            *slot = std::move(running);
        }(runtime, server));
    }

    fs::path file() const { return m_data.path() / "dev.tavrin.zedi" / "provider-billing.json"; }
    void put(const std::string& bytes) const
    {
        fs::create_directories(file().parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a command reads it.
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    // A missing file gives an empty string, because the stream fails to open and the first
    // iterator already equals the end.
    std::string stored() const
    {
        std::ifstream in(file(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Must stay above m_env, whose initializer reads this path. Destruction runs in reverse, so
    // the folder outlives the environment override.
    tavrin_test::TempDir m_data;
    tavrin_test::ScopedEnv m_env { "XDG_DATA_HOME", m_data.path().c_str() };
    CommandRegistry m_registry;
    SharedState m_app;
    std::shared_ptr<tavrin_test::FakeCodexRuntime> m_codex = std::make_shared<tavrin_test::FakeCodexRuntime>();
};

TEST_F(BillingCommandsTest, status_shows_key_states_and_choices_in_order_without_key_text)
{
    m_store->put(tavrin_test::app_service, "openai-api-key", "sk-openai-secret-0123456789");
    auto answer = text(call("provider_auth_status"));
    EXPECT_EQ(answer,
        R"({"openai":"saved","anthropic":"missing","openaiBilling":"subscription","claudeBilling":"subscription"})");
    EXPECT_EQ(answer.find("sk-openai"), std::string::npos);
}

TEST_F(BillingCommandsTest, status_never_fails_on_an_unset_choice_or_a_broken_store)
{
    // An explicit null is different from having no file: it is reported as null, while a missing
    // file gives "subscription".
    put(R"({"openai":"apiKey","claude":null})");
    m_store->fail(Step::Get, platform::CredentialError { platform::CredentialError::Kind::Other, "locked" });
    EXPECT_EQ(text(call("provider_auth_status")),
        R"({"openai":"unavailable","anthropic":"unavailable","openaiBilling":"apiKey","claudeBilling":null})");
}

TEST_F(BillingCommandsTest, openai_change_stops_the_running_app_server_and_writes_the_choice)
{
    run_app_server();
    EXPECT_EQ(text(call("openai_billing_set", { { "billing", "apiKey" } })), "null");
    EXPECT_EQ(m_codex->stops, 1);
    EXPECT_TRUE(m_codex->last_account_change);
    EXPECT_FALSE(m_codex->reserved()) << "the refresh reservation was kept";
    // Only OpenAI was set, yet both choices are written, with Claude at its default.
    EXPECT_EQ(stored(), "{\n  \"openai\": \"apiKey\",\n  \"claude\": \"subscription\"\n}");

    // The same choice again changes nothing: no write, no stop.
    fs::remove(file());
    // A server is put back so that a second stop would have something to act on and raise the
    // count above 1.
    run_app_server();
    EXPECT_EQ(text(call("openai_billing_set", { { "billing", "apiKey" } })), "null");
    EXPECT_EQ(m_codex->stops, 1);
    // With the file gone, a fresh read would give "subscription" and make "apiKey" a change. No
    // write therefore shows that the comparison uses the choice held in memory.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(BillingCommandsTest, openai_change_is_refused_while_codex_works_or_cannot_be_stopped)
{
    m_codex->work_active = true;
    EXPECT_EQ(call("openai_billing_set", { { "billing", "apiKey" } }),
        std::unexpected(std::string("Finish or stop active Codex work (turns, commands, sub-agents or requests) before "
                                    "changing how OpenAI is billed.")));
    m_codex->work_active = false;

    run_app_server();
    m_codex->stop_failure = "Tavrin Zedi kept the running Codex because its version is unknown.";
    EXPECT_EQ(call("openai_billing_set", { { "billing", "apiKey" } }), std::unexpected(*m_codex->stop_failure));
    EXPECT_FALSE(m_codex->reserved());
    // A failed stop must not leave a saved choice behind.
    EXPECT_FALSE(fs::exists(file()));
    // Nothing of the refused change is held.
    EXPECT_TRUE(begin_use(*m_app.try_get<ProviderAuthState>(), AuthProvider::openai));
}

TEST_F(BillingCommandsTest, claude_change_moves_the_generation_only_when_it_writes)
{
    auto before = claude_auth_generation(m_app);
    // "subscription" is already the default without a file, so setting it counts as no change and
    // doesn't even write the defaults out.
    EXPECT_EQ(text(call("claude_billing_set", { { "billing", "subscription" } })), "null");
    EXPECT_EQ(claude_auth_generation(m_app), before) << "the stored choice was set again";
    EXPECT_FALSE(fs::exists(file()));

    EXPECT_EQ(text(call("claude_billing_set", { { "billing", "apiKey" } })), "null");
    EXPECT_EQ(claude_auth_generation(m_app), before + 1);
    EXPECT_EQ(stored(), "{\n  \"openai\": \"subscription\",\n  \"claude\": \"apiKey\"\n}");
}

TEST_F(BillingCommandsTest, claude_change_is_refused_while_a_claude_start_is_pending)
{
    auto start = m_app.try_get<ClaudeState>()->start_registry->begin("thread", "turn", std::nullopt);
    // Without a pending start the change would be allowed, so the refusal below would have nothing
    // to test.
    ASSERT_TRUE(start);
    EXPECT_EQ(call("claude_billing_set", { { "billing", "apiKey" } }),
        std::unexpected(std::string("Finish or stop active Claude work before changing how Claude is billed.")));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(claude_auth_generation(m_app), 0u);
}

TEST_F(BillingCommandsTest, a_billing_argument_other_than_the_two_choices_is_refused_before_anything_is_locked)
{
    struct Case {
        json arguments;
        std::string reason;
    };
    // A missing key and an explicit null share one message, "ApiKey" shows that matching is
    // case-sensitive, and 1 covers a wrong type.
    const Case cases[] = {
        { json::object(), "command claude_billing_set missing required key billing" },
        { { { "billing", nullptr } }, "command claude_billing_set missing required key billing" },
        { { { "billing", "ApiKey" } }, "unknown variant `ApiKey`, expected `subscription` or `apiKey`" },
        { { { "billing", 1 } }, "invalid type: integer `1`, expected a string" },
    };
    // Held for the whole loop, so a command that went for the Anthropic lock before checking its
    // argument could not give the argument error expected here.
    auto change = run_task(begin_change(*m_app.try_get<ProviderAuthState>(), AuthProvider::anthropic));
    ASSERT_TRUE(change);
    for (const auto& check : cases) {
        SCOPED_TRACE(check.arguments.dump());
        EXPECT_EQ(call("claude_billing_set", check.arguments),
            std::unexpected("invalid args `billing` for command `claude_billing_set`: " + check.reason));
    }
}

}
}
