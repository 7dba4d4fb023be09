#include "provider_auth/api_key_commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/initial_state.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "key_test_support.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "provider_auth/provider_locks.hpp"
#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/release_qa.hpp"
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

constexpr const char* saved_openai_key = "sk-proj-openai-0123456789abcdef";
constexpr const char* replacing_openai_key = "sk-proj-other-9876543210fedcba";
constexpr const char* pasted_anthropic_key = "sk-ant-api03-anthropic-0123456789";

const std::string codex_busy_sentence = "Finish or stop active Codex work (turns, commands, sub-agents or requests) before "
                               "changing how OpenAI is billed.";

// The application's state with a fake Codex runtime, an in-memory credential store and a
// private application-data folder.
class ApiKeyCommandsTest : public tavrin_test::CredentialStoreTest {
protected:
    void SetUp() override
    {
        CredentialStoreTest::SetUp();
        register_api_key_commands(m_registry);
        register_initial_state(m_app);
        m_app.try_get<RuntimeState>()->codex = m_codex;
    }

    // The answer as the page receives it (JSON text), or the refusal's sentence.
    std::string call(const char* name, json arguments = json::object())
    {
        auto result
            = run_task((*m_registry.task(name))(CommandInvocation(name, "main", std::move(arguments), m_app)));
        if (!result) {
            m_sentences.push_back(result.error());
            return result.error();
        }
        if (auto* written = std::get_if<JsonText>(&*result))
            return written->text;
        return std::get<json>(*result).dump();
    }
    std::string save(const char* provider, std::string key)
    {
        return call("provider_api_key_save", { { "provider", provider }, { "apiKey", std::move(key) } });
    }
    std::string remove(const char* provider) { return call("provider_api_key_remove", { { "provider", provider } }); }

    static std::string null() { return "null"; }
    static std::string refused(std::string sentence) { return sentence; }

    fs::path app_data() const { return m_data.path() / "dev.tavrin.zedi"; }
    void make_codex_profile() const { fs::create_directories(app_data() / "codex-home"); }
    void put_billing(const std::string& bytes) const
    {
        fs::create_directories(app_data());
        std::ofstream(app_data() / "provider-billing.json", std::ios::binary) << bytes;
    }
    // Puts the fake's app server in the runtime's slot, or empties the slot.
    void run_app_server(bool running = true)
    {
        auto runtime = m_app.try_get<RuntimeState>();
        run_task([](std::shared_ptr<RuntimeState> state, std::shared_ptr<AppServer> server)
                     -> boost::asio::awaitable<void> {
            auto slot = co_await state->app_server.lock();
            *slot = std::move(server);
        }(runtime, running ? m_codex->server : nullptr));
    }

    std::optional<std::string> stored(const char* account) { return m_store->secret(tavrin_test::app_service, account); }
    ProviderAuthState& auth() { return *m_app.try_get<ProviderAuthState>(); }

    // Nothing of a finished command is held: no refresh reservation, no change of either
    // provider.
    void expect_released()
    {
        EXPECT_FALSE(m_codex->reserved()) << "the refresh reservation was kept";
        EXPECT_TRUE(begin_use(auth(), AuthProvider::openai));
        EXPECT_TRUE(begin_use(auth(), AuthProvider::anthropic));
    }

    tavrin_test::TempDir m_data;
    tavrin_test::ScopedEnv m_env { "XDG_DATA_HOME", m_data.path().c_str() };
    CommandRegistry m_registry;
    SharedState m_app;
    std::shared_ptr<tavrin_test::FakeCodexRuntime> m_codex = std::make_shared<tavrin_test::FakeCodexRuntime>();
    std::vector<std::string> m_sentences;
};

TEST_F(ApiKeyCommandsTest, openai_save_without_a_codex_profile_leaves_codex_alone)
{
    run_app_server();
    EXPECT_EQ(save("openai", std::string("  ") + saved_openai_key + "\n"), null());
    EXPECT_EQ(stored("openai-api-key"), saved_openai_key) << "the key is stored trimmed";
    EXPECT_EQ(m_codex->stops, 0);
    EXPECT_TRUE(m_codex->sent.empty());
    EXPECT_TRUE(m_codex->last_account_change);
    expect_released();
}

TEST_F(ApiKeyCommandsTest, a_chatgpt_sign_in_is_not_stopped_when_the_openai_key_changes)
{
    make_codex_profile();
    run_app_server();
    m_codex->account = { { "account", { { "type", "chatgpt" }, { "email", "user@example.com" } } } };
    EXPECT_EQ(save("openai", saved_openai_key), null());
    EXPECT_EQ(stored("openai-api-key"), saved_openai_key);
    EXPECT_EQ(remove("openai"), null());
    EXPECT_EQ(stored("openai-api-key"), std::nullopt);

    EXPECT_EQ(m_codex->stops, 0);
    EXPECT_EQ(m_codex->requests["account/read"], 2);
    EXPECT_EQ(m_codex->requests.count("account/logout"), 0u);
    EXPECT_EQ(m_codex->sent.front().second, json({ { "refreshToken", false } }));
    expect_released();
}

TEST_F(ApiKeyCommandsTest, an_account_answer_without_an_api_key_type_is_no_api_key_sign_in)
{
    // Answers of any shape that do not name an API-key sign-in: nothing to sign out.
    for (const json& answer : { json(nullptr), json::array(), json("apiKey"), json { { "account", nullptr } },
             json { { "account", "apiKey" } }, json { { "account", json::array() } },
             json { { "account", { { "type", 1 } } } } }) {
        SCOPED_TRACE(answer.dump());
        m_codex = std::make_shared<tavrin_test::FakeCodexRuntime>();
        m_app.try_get<RuntimeState>()->codex = m_codex;
        make_codex_profile();
        run_app_server();
        m_codex->account = answer;
        EXPECT_EQ(save("openai", saved_openai_key), null());
        EXPECT_EQ(stored("openai-api-key"), saved_openai_key);
        EXPECT_EQ(remove("openai"), null());
        EXPECT_EQ(stored("openai-api-key"), std::nullopt);
        EXPECT_EQ(m_codex->stops, 0);
        EXPECT_EQ(m_codex->requests.count("account/logout"), 0u);
        expect_released();
    }
}

TEST_F(ApiKeyCommandsTest, an_api_key_sign_in_is_checked_again_on_a_fresh_app_server_and_signed_out)
{
    // The running app server reports the key sign-in; the fresh one either still does or not.
    for (bool still_signed_in : { true, false }) {
        SCOPED_TRACE(still_signed_in);
        m_codex = std::make_shared<tavrin_test::FakeCodexRuntime>();
        m_app.try_get<RuntimeState>()->codex = m_codex;
        make_codex_profile();
        run_app_server();
        m_store->put(tavrin_test::app_service, "openai-api-key", saved_openai_key);
        int reads = 0;
        m_codex->answer_request = [&](const std::string& method, const json&) -> std::expected<json, std::string> {
            if (method != "account/read")
                return json::object();
            ++reads;
            bool api_key = reads == 1 || still_signed_in;
            return json { { "account", { { "type", api_key ? "apiKey" : "chatgpt" } } } };
        };
        EXPECT_EQ(save("openai", replacing_openai_key), null());
        EXPECT_EQ(stored("openai-api-key"), replacing_openai_key);
        EXPECT_EQ(m_codex->stops, 1);
        EXPECT_EQ(m_codex->requests["account/read"], 2);
        EXPECT_EQ(m_codex->requests.count("account/logout"), still_signed_in ? 1u : 0u);
        if (still_signed_in) {
            EXPECT_EQ(m_codex->sent.back().second, json::object());
        }
        expect_released();
    }
}

TEST_F(ApiKeyCommandsTest, with_no_app_server_running_the_sign_in_is_read_from_a_started_one)
{
    make_codex_profile();
    m_codex->server->running = false;
    EXPECT_EQ(remove("openai"), null());
    EXPECT_TRUE(m_codex->server->running) << "no app server was started";
    EXPECT_EQ(m_codex->requests["account/read"], 1);
}

TEST_F(ApiKeyCommandsTest, a_failed_sign_out_keeps_the_saved_key)
{
    struct Case {
        const char* name;
        bool running;
        std::function<void(tavrin_test::FakeCodexRuntime&)> arrange;
        std::string when_saving;
        std::string when_removing;
    };
    auto api_key_sign_in = [](std::optional<std::string> failing_method) {
        return [failing_method](const std::string& method, const json&) -> std::expected<json, std::string> {
            if (failing_method == method)
                return std::unexpected("Codex closed the connection while " + method + " ran.");
            if (method == "account/read")
                return json { { "account", { { "type", "apiKey" } } } };
            return json::object();
        };
    };
    const Case cases[] = {
        { "no app server can be started", false,
            [](auto& codex) { codex.retire_failure = "Codex is not installed."; },
            "Codex couldn't confirm it stopped using the previous key, so the new key wasn't saved. Start or repair "
            "Codex, then save the key again.",
            "Codex couldn't confirm it stopped using the previous key, so the key was kept. Start or repair Codex, "
            "then remove the key again." },
        { "the sign-in cannot be read", true,
            [&](auto& codex) { codex.answer_request = api_key_sign_in("account/read"); },
            "Tavrin Zedi couldn't read Codex's sign-in, so the new key wasn't saved. Try again.",
            "Tavrin Zedi couldn't read Codex's sign-in, so the key was kept. Try again." },
        { "the app server cannot be stopped", true,
            [&](auto& codex) {
                codex.answer_request = api_key_sign_in(std::nullopt);
                codex.stop_failure = "Tavrin Zedi kept the running Codex because its version is unknown.";
            },
            "Tavrin Zedi kept the running Codex because its version is unknown.",
            "Tavrin Zedi kept the running Codex because its version is unknown." },
        { "the sign-out fails", true, [&](auto& codex) { codex.answer_request = api_key_sign_in("account/logout"); },
            "Codex did not sign out of the previous OpenAI API key, so the new key wasn't saved. Try again.",
            "Codex did not sign out of the previous OpenAI API key, so the key was kept. Try again." },
    };
    make_codex_profile();
    for (const auto& check : cases) {
        SCOPED_TRACE(check.name);
        m_codex = std::make_shared<tavrin_test::FakeCodexRuntime>();
        m_app.try_get<RuntimeState>()->codex = m_codex;
        run_app_server(check.running);
        check.arrange(*m_codex);
        m_store->put(tavrin_test::app_service, "openai-api-key", saved_openai_key);

        EXPECT_EQ(save("openai", replacing_openai_key), refused(check.when_saving));
        EXPECT_EQ(stored("openai-api-key"), saved_openai_key);
        EXPECT_EQ(remove("openai"), refused(check.when_removing));
        EXPECT_EQ(stored("openai-api-key"), saved_openai_key);
        expect_released();
    }
    for (const auto& sentence : m_sentences) {
        EXPECT_EQ(sentence.find("sk-proj"), std::string::npos) << sentence;
    }
}

TEST_F(ApiKeyCommandsTest, openai_changes_are_refused_while_codex_works)
{
    make_codex_profile();
    run_app_server();
    m_codex->work_active = true;
    EXPECT_EQ(save("openai", saved_openai_key),
        refused("Finish or stop active Codex turns before changing the OpenAI sign-in."));
    m_store->put(tavrin_test::app_service, "openai-api-key", saved_openai_key);
    EXPECT_EQ(remove("openai"), refused(codex_busy_sentence));
    EXPECT_EQ(stored("openai-api-key"), saved_openai_key);
    EXPECT_TRUE(m_codex->sent.empty());
    expect_released();
}

TEST_F(ApiKeyCommandsTest, anthropic_changes_wait_for_claude_to_be_idle_and_leave_codex_alone)
{
    make_codex_profile();
    run_app_server();
    auto claude = m_app.try_get<ClaudeState>();
    {
        auto start = claude->start_registry->begin("thread", "turn", std::nullopt);
        ASSERT_TRUE(start);
        EXPECT_EQ(save("anthropic", pasted_anthropic_key),
            refused("Finish or stop active Claude work before changing how Claude is billed."));
        EXPECT_EQ(stored("anthropic-api-key"), std::nullopt);
    }
    auto before = claude_auth_generation(m_app);
    EXPECT_EQ(save("anthropic", pasted_anthropic_key), null());
    EXPECT_EQ(stored("anthropic-api-key"), pasted_anthropic_key);
    EXPECT_EQ(remove("anthropic"), null());
    EXPECT_EQ(stored("anthropic-api-key"), std::nullopt);
    EXPECT_EQ(claude_auth_generation(m_app), before + 2) << "each change makes Claude check its account again";
    EXPECT_TRUE(m_codex->sent.empty());
    EXPECT_EQ(m_codex->stops, 0);
    expect_released();
}

TEST_F(ApiKeyCommandsTest, a_pasted_text_that_is_not_a_key_is_refused_before_the_change_lock)
{
    auto change = run_task(begin_change(auth(), AuthProvider::anthropic));
    ASSERT_TRUE(change);
    EXPECT_EQ(save("anthropic", "sk-ant-oat01-subscription-token-0123456789"),
        refused("That is a Claude subscription sign-in token, not an API key. Create an API key in the Claude Console "
                "instead."));
    EXPECT_EQ(save("anthropic", "short-key"),
        refused("That doesn't look like an API key. Paste the whole key and try again."));
    EXPECT_EQ(save("openai", "sk-ant-oat01-subscription-token-0123456789"), null())
        << "only Anthropic refuses the sign-in token prefix";
    EXPECT_EQ(m_store->accesses(), 1u);
}

TEST_F(ApiKeyCommandsTest, a_provider_other_than_the_two_is_an_argument_error)
{
    EXPECT_EQ(remove("openrouter"),
        refused("invalid args `provider` for command `provider_api_key_remove`: unknown variant `openrouter`, expected "
                "`openai` or `anthropic`"));
    EXPECT_EQ(call("provider_api_key_save", { { "provider", "openai" } }),
        refused("invalid args `apiKey` for command `provider_api_key_save`: command provider_api_key_save missing "
                "required key apiKey"));
}

TEST_F(ApiKeyCommandsTest, using_the_openai_key_signs_a_fresh_app_server_in_with_it)
{
    put_billing(R"({"openai":"apiKey","claude":"subscription"})");
    m_store->put(tavrin_test::app_service, "openai-api-key", saved_openai_key);
    run_app_server();
    m_codex->answer_request = [](const std::string&, const json&) -> std::expected<json, std::string> {
        return json { { "type", "apiKey" } };
    };
    EXPECT_EQ(call("openai_api_key_use"), null());
    EXPECT_EQ(m_codex->stops, 1);
    ASSERT_EQ(m_codex->sent.size(), 1u);
    EXPECT_EQ(m_codex->sent[0].first, "account/login/start");
    EXPECT_EQ(m_codex->sent[0].second, json({ { "type", "apiKey" }, { "apiKey", saved_openai_key } }));
    EXPECT_TRUE(m_codex->last_account_change);
    expect_released();
}

TEST_F(ApiKeyCommandsTest, using_the_openai_key_answers_why_it_did_not)
{
    struct Case {
        const char* name;
        std::optional<std::string> billing;
        std::optional<std::string> key;
        std::function<void(tavrin_test::FakeCodexRuntime&)> arrange;
        std::string sentence;
        int stops;
    };
    auto login_answer = [](std::expected<json, std::string> answer) {
        return [answer](auto& codex) {
            codex.answer_request = [answer](const std::string&, const json&) { return answer; };
        };
    };
    const std::string api_key_billing = R"({"openai":"apiKey","claude":null})";
    const Case cases[] = {
        { "no billing file: subscription", std::nullopt, saved_openai_key, [](auto&) {},
            "Choose API key billing for OpenAI first. Saving or connecting a key never switches billing automatically.",
            0 },
        { "subscription", R"({"openai":"subscription"})", saved_openai_key, [](auto&) {},
            "Choose API key billing for OpenAI first. Saving or connecting a key never switches billing automatically.",
            0 },
        { "unset", R"({"openai":null,"claude":"apiKey"})", saved_openai_key, [](auto&) {},
            "Tavrin Zedi could not read the billing choices on this device. Choose Subscription or API key again in "
            "Settings \u203a Models & accounts.",
            0 },
        { "unreadable", R"({"openai":"apiKey","openai":"apiKey"})", saved_openai_key, [](auto&) {},
            "Tavrin Zedi could not read the billing choices on this device. Choose Subscription or API key again in "
            "Settings \u203a Models & accounts.",
            0 },
        { "no key", api_key_billing, std::nullopt, [](auto&) {}, "Save an OpenAI API key first.", 0 },
        { "busy", api_key_billing, saved_openai_key, [](auto& codex) { codex.work_active = true; }, codex_busy_sentence, 0 },
        { "stop fails", api_key_billing, saved_openai_key,
            [](auto& codex) { codex.stop_failure = "Codex could not be stopped."; }, "Codex could not be stopped.", 1 },
        { "no app server", api_key_billing, saved_openai_key,
            [](auto& codex) { codex.retire_failure = "Codex is not installed."; }, "Codex is not installed.", 1 },
        { "login refused", api_key_billing, saved_openai_key,
            login_answer(std::unexpected(std::string("invalid api key sk-proj-openai-0123456789abcdef"))),
            "Codex did not accept the OpenAI API key sign-in. Check the key, then try again.", 1 },
        { "login not confirmed", api_key_billing, saved_openai_key, login_answer(json { { "type", "chatgpt" } }),
            "Codex did not confirm the OpenAI API key sign-in. Refresh Models & accounts to check its state.", 1 },
        { "login answer not an object", api_key_billing, saved_openai_key, login_answer(json("apiKey")),
            "Codex did not confirm the OpenAI API key sign-in. Refresh Models & accounts to check its state.", 1 },
    };
    for (const auto& check : cases) {
        SCOPED_TRACE(check.name);
        // Each case reads the billing file afresh.
        m_app.try_get<ProviderAuthState>()->billing_cache.reset();
        fs::remove(app_data() / "provider-billing.json");
        if (check.billing)
            put_billing(*check.billing);
        // The key as already read from the store.
        auto slot = auth().key_slot(AuthProvider::openai);
        {
            std::lock_guard lock(slot->mutex);
            slot->known = check.key ? ProviderKeySlot::Known::Key : ProviderKeySlot::Known::Missing;
            slot->key = check.key.value_or("");
        }
        m_codex = std::make_shared<tavrin_test::FakeCodexRuntime>();
        m_app.try_get<RuntimeState>()->codex = m_codex;
        check.arrange(*m_codex);

        EXPECT_EQ(call("openai_api_key_use"), refused(check.sentence));
        EXPECT_EQ(m_codex->stops, check.stops);
        m_codex->work_active = false;
        expect_released();
    }
    for (const auto& sentence : m_sentences)
        EXPECT_EQ(sentence.find("sk-proj"), std::string::npos) << sentence;
}

TEST_F(ApiKeyCommandsTest, using_the_openai_key_when_the_store_does_not_answer)
{
    put_billing(R"({"openai":"apiKey","claude":"subscription"})");
    m_store->fail(Step::Get, platform::CredentialError { platform::CredentialError::Kind::Other, "locked" });
    EXPECT_EQ(call("openai_api_key_use"),
        refused("The OS credential store didn't return the OpenAI API key. Check for a system prompt, then try again."));
    EXPECT_EQ(m_codex->stops, 0);
    EXPECT_TRUE(m_codex->sent.empty());
}

// Release-QA mode holds for the rest of a process once a profile is installed, so this runs
// in a death-test child of its own. Both change locks are held: a command that took one
// would answer the change refusal after its wait instead.
TEST(ApiKeyCommandsReleaseQaDeathTest, every_key_command_refuses_before_any_lock_or_store_access)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tavrin_test::QaProfileFolder folder;
    EXPECT_EXIT(
        {
            auto store = std::make_shared<tavrin_test::MemoryCredentialStore>();
            platform::install_credential_store(store);
            auto opened = release_qa::open_profile(folder.root());
            if (!opened || !release_qa::install_profile(std::move(*opened)))
                tavrin_test::end_death_test_child(folder, 5);
            CommandRegistry registry;
            register_api_key_commands(registry);
            SharedState app;
            register_initial_state(app);
            auto codex = std::make_shared<tavrin_test::FakeCodexRuntime>();
            app.try_get<RuntimeState>()->codex = codex;
            auto& auth = *app.try_get<ProviderAuthState>();
            auto openai_change = run_task(begin_change(auth, AuthProvider::openai));
            auto anthropic_change = run_task(begin_change(auth, AuthProvider::anthropic));
            if (!openai_change || !anthropic_change)
                tavrin_test::end_death_test_child(folder, 6);
            const std::string refusal
                = "Providers, authentication, credentials, and external commands are disabled in release QA";
            auto refuses = [&](const char* name, json arguments) {
                auto result = run_task((*registry.task(name))(CommandInvocation(name, "main", std::move(arguments), app)));
                return !result && result.error() == refusal;
            };
            bool ok = refuses("provider_api_key_save", { { "provider", "openai" }, { "apiKey", saved_openai_key } })
                && refuses("provider_api_key_save", { { "provider", "anthropic" }, { "apiKey", pasted_anthropic_key } })
                && refuses("provider_api_key_remove", { { "provider", "openai" } })
                && refuses("provider_api_key_remove", { { "provider", "anthropic" } })
                && refuses("openai_api_key_use", json::object());
            bool untouched = store->accesses() == 0 && codex->sent.empty() && !codex->reserved();
            tavrin_test::end_death_test_child(folder, ok && untouched ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

}
}
