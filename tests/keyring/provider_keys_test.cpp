// Provider keys on the real Secret Service (see secret_service_test.cpp for how these run).
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ipc/shared_state.hpp"
#include "platform/credential_store.hpp"
#include "provider_auth/api_keys.hpp"
#include "provider_auth/model_service_keys.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib::provider_auth {
namespace {

using tavrin_test::run_task;

std::string store_with_secret_tool(const std::string& account, const std::string& secret)
{
    return "printf %s '" + secret + "' | secret-tool store --label test service dev.tavrin.zedi account " + account;
}

class KeysOnSecretService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("TAVRIN_TEST_PRIVATE_KEYRING") == nullptr)
            GTEST_SKIP() << "needs the private keyring of tests/support/run_with_keyring.sh";
        platform::install_credential_store(platform::system_credential_store());
        m_app.manage(m_state);
    }

    SharedState m_app;
    std::shared_ptr<ProviderAuthState> m_state = std::make_shared<ProviderAuthState>();
};

TEST_F(KeysOnSecretService, BlankSecretsFromOtherProgramsReadAsNoKey)
{
    ASSERT_EQ(std::system(store_with_secret_tool("openrouter-api-key", "").c_str()), 0);
    ASSERT_EQ(std::system(store_with_secret_tool("anthropic-api-key", "   ").c_str()), 0);
    EXPECT_EQ(run_task(read_openrouter_key()), std::nullopt);
    EXPECT_EQ(run_task(read_api_key(*m_state, AuthProvider::anthropic)).kind, ApiKeyLookup::Kind::Missing);
}

TEST_F(KeysOnSecretService, ASavedKeyIsFoundByOtherProgramsAndAfterARestart)
{
    const std::string key = "sk-proj-saved-on-the-keyring-0123";
    auto guard = run_task(begin_change(*m_state, AuthProvider::openai));
    ASSERT_TRUE(guard);
    ASSERT_TRUE(run_task(store_api_key(m_app, AuthProvider::openai, key, std::move(*guard))));

    FILE* pipe = popen("secret-tool lookup service dev.tavrin.zedi account openai-api-key", "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[128] = {};
    auto count = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    EXPECT_EQ(std::string(buffer, count), key);

    // A fresh process state reads it from the store.
    ProviderAuthState restarted;
    auto lookup = run_task(read_api_key(restarted, AuthProvider::openai));
    EXPECT_EQ(lookup.kind, ApiKeyLookup::Kind::Saved);
    EXPECT_EQ(lookup.key, key);

    guard = run_task(begin_change(*m_state, AuthProvider::openai));
    ASSERT_TRUE(guard);
    ASSERT_TRUE(run_task(store_api_key(m_app, AuthProvider::openai, std::nullopt, std::move(*guard))));
    ProviderAuthState after_removal;
    EXPECT_EQ(run_task(read_api_key(after_removal, AuthProvider::openai)).kind, ApiKeyLookup::Kind::Missing);
}

// Without a session bus (keyring.no_bus), or on a bus where no program provides the Secret
// Service and none would be started for it (keyring.no_service).
TEST(NoBusKeys, ReadsAreUnavailableAndSavesExplain)
{
    if (std::getenv("TAVRIN_TEST_NO_BUS") == nullptr && std::getenv("TAVRIN_TEST_NO_SECRET_SERVICE") == nullptr)
        GTEST_SKIP() << "runs without a session bus or a Secret Service only";
    platform::install_credential_store(platform::system_credential_store());
    SharedState app;
    auto state = std::make_shared<ProviderAuthState>();
    app.manage(state);

    auto lookup = run_task(read_api_key(*state, AuthProvider::anthropic));
    EXPECT_EQ(lookup.kind, ApiKeyLookup::Kind::Unavailable);
    // Told apart from a store that did not answer, which a retry may mend.
    EXPECT_TRUE(lookup.no_store);
    EXPECT_EQ(run_task(read_openrouter_key()), std::nullopt);

    auto guard = run_task(begin_change(*state, AuthProvider::anthropic));
    ASSERT_TRUE(guard);
    EXPECT_EQ(run_task(store_api_key(app, AuthProvider::anthropic, "sk-ant-api03-0123456789abcdef", std::move(*guard))),
        std::unexpected(std::string("Could not open the OS credential store. Check for a system prompt, then try again.")));
    auto saved = save_model_service_key_blocking(LMSTUDIO_KEY_READ, "lm-token");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(std::getenv("TAVRIN_TEST_NO_BUS") != nullptr
            ? "Could not open the OS credential store: There is no session bus to reach a credential store on"
            : "Could not open the OS credential store: No program provides the Secret Service (org.freedesktop.secrets) "
              "on the session bus"))
        << saved.error();
}

}
}
