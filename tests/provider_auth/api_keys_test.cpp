#include "provider_auth/api_keys.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/shared_state.hpp"
#include "key_test_support.hpp"
#include "provider_auth/billing.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib::provider_auth {
namespace {

using namespace std::chrono_literals;
using platform::CredentialError;
using tavrin_test::app_service;
using tavrin_test::finished;
using tavrin_test::run_task;
using tavrin_test::start_task;
using Kind = ApiKeyLookup::Kind;

const std::string not_a_key = "That doesn't look like an API key. Paste the whole key and try again.";
const std::string sign_in_token
    = "That is a Claude subscription sign-in token, not an API key. Create an API key in the Claude Console instead.";
const std::string anthropic_key = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz";
const std::string openai_key = "sk-proj-0123456789abcdefghij";

class ApiKeys : public tavrin_test::CredentialStoreTest {
protected:
    ApiKeys()
    {
        m_app.manage(m_state);
        m_app.manage(m_claude);
    }

    void TearDown() override
    {
        CredentialStoreTest::TearDown();
        // Writes and reads still running end before the next test.
        for (auto provider : { AuthProvider::openai, AuthProvider::anthropic }) {
            for (int i = 0; i < 500 && !m_state->key_write_lock(provider).try_write(); ++i)
                std::this_thread::sleep_for(10ms);
        }
    }

    ChangeGuard change(AuthProvider provider)
    {
        auto guard = run_task(begin_change(*m_state, provider));
        EXPECT_TRUE(guard.has_value());
        return std::move(*guard);
    }

    std::expected<void, std::string> store(AuthProvider provider, std::optional<std::string> key)
    {
        return run_task(store_api_key(m_app, provider, std::move(key), change(provider)));
    }

    ApiKeyLookup read(AuthProvider provider) { return run_task(read_api_key(*m_state, provider)); }

    void set_claude_billing(std::optional<BillingChoice> choice)
    {
        std::lock_guard lock(m_state->billing_cache_mutex);
        m_state->billing_cache = BillingFile { BillingChoice::subscription, choice };
    }

    SharedState m_app;
    std::shared_ptr<ProviderAuthState> m_state = std::make_shared<ProviderAuthState>();
    std::shared_ptr<ClaudeState> m_claude = std::make_shared<ClaudeState>();
};

TEST(ValidateApiKey, AcceptsOnlyWholeKeys)
{
    struct Case {
        const char* name;
        bool anthropic;
        std::string text;
        std::expected<std::string, std::string> expected;
    };
    const std::string twenty(20, 'a');
    const std::string longest(512, 'Z');
    const std::string oauth = "sk-ant-oat01-abcdefghijklmnopqrstuvwxyz";
    const Case cases[] = {
        { "19 bytes", false, std::string(19, 'a'), std::unexpected(not_a_key) },
        { "20 bytes", false, twenty, twenty },
        { "512 bytes", true, longest, longest },
        { "513 bytes", true, std::string(513, 'Z'), std::unexpected(not_a_key) },
        { "spaces and a line break around", false, "  " + twenty + "\r\n", twenty },
        { "no-break spaces around", true, "\u00a0" + anthropic_key + "\u00a0", anthropic_key },
        { "spaces counted after trimming", false, " " + std::string(19, 'a') + " ", std::unexpected(not_a_key) },
        { "a space inside", false, "sk-proj-0123456789 abcdefghij", std::unexpected(not_a_key) },
        { "slash", false, "sk-proj-0123456789/abcdefghij", std::unexpected(not_a_key) },
        { "dot", false, "sk-proj-0123456789.abcdefghij", std::unexpected(not_a_key) },
        { "plus", false, "sk-proj-0123456789+abcdefghij", std::unexpected(not_a_key) },
        { "equals", false, "sk-proj-0123456789abcdefghij==", std::unexpected(not_a_key) },
        { "non-ASCII letter", false, "sk-proj-0123456789\u00e9abcdefghij", std::unexpected(not_a_key) },
        { "sign-in token for Anthropic", true, oauth, std::unexpected(sign_in_token) },
        { "the same text for OpenAI", false, oauth, oauth },
        { "Anthropic API key", true, anthropic_key, anthropic_key },
        { "too short a token", true, "sk-ant-oat", std::unexpected(not_a_key) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_api_key(c.anthropic, c.text), c.expected);
    }
}

TEST_F(ApiKeys, ConcurrentReadersShareOneStoreReadAndTheResultIsRemembered)
{
    m_store->put(app_service, "anthropic-api-key", anthropic_key);
    m_store->hold(Step::Get);
    auto first = start_task(read_api_key(*m_state, AuthProvider::anthropic));
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    auto second = start_task(read_api_key(*m_state, AuthProvider::anthropic));
    EXPECT_FALSE(finished(second, 50ms));
    m_store->release(Step::Get);

    auto a = first.get();
    auto b = second.get();
    EXPECT_EQ(a.kind, Kind::Saved);
    EXPECT_EQ(a.key, anthropic_key);
    EXPECT_EQ(b.key, anthropic_key);
    // Known from now on: later reads touch the store no more, even when it changed.
    m_store->put(app_service, "anthropic-api-key", "changed-by-another-program");
    EXPECT_EQ(read(AuthProvider::anthropic).key, anthropic_key);
    EXPECT_EQ(m_store->accesses(), 1u);
    EXPECT_EQ(read(AuthProvider::openai).kind, Kind::Missing);
    EXPECT_EQ(m_store->accesses(), 2u);
}

TEST_F(ApiKeys, StoreAnswersBecomeLookups)
{
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<Step> failing;
        CredentialError::Kind kind;
        Kind expected;
    };
    const Case cases[] = {
        { "blank text", " \t\n", std::nullopt, CredentialError::Kind::Other, Kind::Missing },
        { "entry does not exist on open", openai_key, Step::Open, CredentialError::Kind::NoEntry, Kind::Missing },
        { "store will not open", openai_key, Step::Open, CredentialError::Kind::Other, Kind::Unavailable },
        { "read fails", openai_key, Step::Get, CredentialError::Kind::Other, Kind::Unavailable },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_state->key_slots[0] = std::make_shared<ProviderKeySlot>();
        m_store = std::make_shared<tavrin_test::MemoryCredentialStore>();
        platform::install_credential_store(m_store);
        if (c.stored)
            m_store->put(app_service, "openai-api-key", *c.stored);
        if (c.failing)
            m_store->fail(*c.failing, CredentialError { c.kind, "locked" });
        EXPECT_EQ(read(AuthProvider::openai).kind, c.expected);
    }
    // Unavailable is not remembered: once the store answers, the key is read.
    m_store->fail(Step::Get, std::nullopt);
    auto lookup = read(AuthProvider::openai);
    EXPECT_EQ(lookup.kind, Kind::Saved);
    EXPECT_EQ(lookup.key, openai_key);
}

TEST_F(ApiKeys, ASlowStoreIsUnavailableAndItsLateAnswerFillsTheSlot)
{
    shorten_limits();
    m_store->put(app_service, "openai-api-key", openai_key);
    m_store->hold(Step::Get);
    auto slow = start_task(read_api_key(*m_state, AuthProvider::openai));
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    EXPECT_EQ(slow.get().kind, Kind::Unavailable);

    m_store->release(Step::Get);
    for (int i = 0; i < 500 && m_state->key_slot(AuthProvider::openai)->current_read; ++i)
        std::this_thread::sleep_for(10ms);
    auto later = read(AuthProvider::openai);
    EXPECT_EQ(later.key, openai_key);
    EXPECT_EQ(m_store->accesses(), 1u);
}

TEST_F(ApiKeys, TheReadLimitIsFourSeconds)
{
    m_store->hold(Step::Get);
    auto read = start_task(read_api_key(*m_state, AuthProvider::anthropic));
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    EXPECT_FALSE(finished(read, 3500ms));
    EXPECT_TRUE(finished(read, 3000ms));
    EXPECT_EQ(read.get().kind, Kind::Unavailable);
}

TEST_F(ApiKeys, ASaveThatFinishesWhileAReaderWaitsWins)
{
    m_store->put(app_service, "openai-api-key", "sk-old-0123456789abcdef");
    m_store->hold(Step::Get);
    auto reader = start_task(read_api_key(*m_state, AuthProvider::openai));
    ASSERT_TRUE(m_store->wait_held(Step::Get));

    EXPECT_TRUE(store(AuthProvider::openai, openai_key));
    m_store->release(Step::Get);
    auto answer = reader.get();
    EXPECT_EQ(answer.kind, Kind::Saved);
    EXPECT_EQ(answer.key, openai_key);
    // The old value the store read found is not remembered either.
    EXPECT_EQ(read(AuthProvider::openai).key, openai_key);
}

TEST_F(ApiKeys, SavingAndRemovingUpdateStoreAndSlot)
{
    auto generation = claude_auth_generation(m_app);
    ASSERT_TRUE(store(AuthProvider::anthropic, anthropic_key));
    EXPECT_EQ(m_store->secret(app_service, "anthropic-api-key"), anthropic_key);
    EXPECT_EQ(read(AuthProvider::anthropic).key, anthropic_key);
    EXPECT_EQ(claude_auth_generation(m_app), generation + 1);

    ASSERT_TRUE(store(AuthProvider::anthropic, std::nullopt));
    EXPECT_EQ(m_store->secret(app_service, "anthropic-api-key"), std::nullopt);
    EXPECT_EQ(read(AuthProvider::anthropic).kind, Kind::Missing);
    EXPECT_EQ(claude_auth_generation(m_app), generation + 2);

    // Removing a key that was never saved succeeds; an OpenAI change leaves Claude alone.
    ASSERT_TRUE(store(AuthProvider::openai, std::nullopt));
    EXPECT_EQ(read(AuthProvider::openai).kind, Kind::Missing);
    EXPECT_EQ(m_store->calls(Step::Get), 0u);
    EXPECT_EQ(claude_auth_generation(m_app), generation + 2);
    // The change guard and the key-write lock are free again.
    EXPECT_TRUE(begin_use(*m_state, AuthProvider::openai));
    EXPECT_TRUE(m_state->key_write_lock(AuthProvider::openai).try_write());
}

TEST_F(ApiKeys, StoreFailuresAreSentencesAndChangeNothing)
{
    struct Case {
        const char* name;
        AuthProvider provider;
        std::optional<std::string> key;
        Step failing;
        std::string sentence;
    };
    const Case cases[] = {
        { "store will not open", AuthProvider::openai, openai_key, Step::Open,
            "Could not open the OS credential store. Check for a system prompt, then try again." },
        { "save refused", AuthProvider::openai, openai_key, Step::Set,
            "Could not save the OpenAI API key. Check that the OS credential store is unlocked, then try again." },
        { "removal refused", AuthProvider::anthropic, std::nullopt, Step::Remove,
            "Could not remove the Anthropic API key. Check that the OS credential store is unlocked, then try "
            "again." },
    };
    m_store->put(app_service, "openai-api-key", "sk-kept-0123456789abcdef");
    m_store->put(app_service, "anthropic-api-key", "sk-ant-kept-0123456789abcdef");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_store->fail(c.failing, CredentialError { CredentialError::Kind::Other, "secret text of the store" });
        auto generation = claude_auth_generation(m_app);
        EXPECT_EQ(store(c.provider, c.key), std::unexpected(c.sentence));
        m_store->fail(c.failing, std::nullopt);
        EXPECT_EQ(claude_auth_generation(m_app), generation);
        EXPECT_EQ(m_state->key_slot(c.provider)->known, ProviderKeySlot::Known::Nothing);
    }
    EXPECT_EQ(m_store->secret(app_service, "openai-api-key"), "sk-kept-0123456789abcdef");
    EXPECT_EQ(m_store->secret(app_service, "anthropic-api-key"), "sk-ant-kept-0123456789abcdef");
}

TEST_F(ApiKeys, ATimedOutWriteKeepsItsLocksUntilTheStoreAnswers)
{
    shorten_limits();
    m_store->hold(Step::Set);
    EXPECT_EQ(store(AuthProvider::openai, openai_key),
        std::unexpected(std::string("The OS credential store did not respond. Check for a system prompt, then "
                                    "reopen Models & accounts to see whether the key changed.")));
    ASSERT_TRUE(m_store->wait_held(Step::Set));

    // The write still runs: no OpenAI work starts and a second write is refused at once.
    EXPECT_FALSE(begin_use(*m_state, AuthProvider::openai));
    auto second = run_task(store_api_key(m_app, AuthProvider::openai, std::nullopt, ChangeGuard {}));
    EXPECT_EQ(second, std::unexpected(std::string("The OpenAI API key is still being updated. Try again in a moment.")));
    EXPECT_TRUE(begin_use(*m_state, AuthProvider::anthropic));

    m_store->release(Step::Set);
    for (int i = 0; i < 500 && !begin_use(*m_state, AuthProvider::openai); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(begin_use(*m_state, AuthProvider::openai));
    EXPECT_EQ(read(AuthProvider::openai).key, openai_key);
    EXPECT_EQ(m_store->calls(Step::Get), 0u);
}

TEST_F(ApiKeys, ClaudeLaunchCredentialFollowsTheStoredChoice)
{
    set_claude_billing(BillingChoice::subscription);
    m_store->put(app_service, "anthropic-api-key", anthropic_key);
    auto subscription = run_task(claude_launch_credential(*m_state));
    ASSERT_TRUE(subscription);
    EXPECT_EQ(subscription->kind, ClaudeLaunchCredential::Kind::Subscription);
    EXPECT_EQ(subscription->api_key, "");
    EXPECT_EQ(m_store->accesses(), 0u);

    set_claude_billing(std::nullopt);
    EXPECT_EQ(run_task(claude_launch_credential(*m_state)), std::unexpected(std::string(billing_read_error)));

    set_claude_billing(BillingChoice::apiKey);
    auto api_key = run_task(claude_launch_credential(*m_state));
    ASSERT_TRUE(api_key);
    EXPECT_EQ(api_key->kind, ClaudeLaunchCredential::Kind::ApiKey);
    EXPECT_EQ(api_key->api_key, anthropic_key);
}

TEST_F(ApiKeys, ClaudeOnApiKeyBillingWithoutAUsableKeyIsRefused)
{
    set_claude_billing(BillingChoice::apiKey);
    EXPECT_EQ(run_task(claude_launch_credential(*m_state)),
        std::unexpected(std::string("Claude is set to bill an Anthropic API key, but none is saved. Add one in "
                                    "Settings \u203a Models & accounts, or switch Claude back to your subscription.")));

    m_state->key_slots[1] = std::make_shared<ProviderKeySlot>();
    m_store->fail(Step::Open, CredentialError { CredentialError::Kind::Other, "locked" });
    EXPECT_EQ(run_task(claude_launch_credential(*m_state)),
        std::unexpected(std::string(
            "The OS credential store didn't return the Anthropic API key. Check for a system prompt, then try again.")));
}

}
}
