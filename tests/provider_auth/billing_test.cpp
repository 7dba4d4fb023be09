#include "provider_auth/billing.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/async_runtime.hpp"
#include "provider_auth/key_state.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::provider_auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tavrin_test::run_task;

constexpr auto sub = BillingChoice::subscription;
constexpr auto key = BillingChoice::apiKey;

// Every test gets its own application-data folder and a fresh provider state.
class BillingFileTest : public ::testing::Test {
protected:
    fs::path file() const { return m_data.path() / "dev.tavrin.zedi" / "provider-billing.json"; }

    void put(const std::string& bytes) const
    {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << bytes;
    }

    static void put_plain_file(const fs::path& path) { std::ofstream(path) << "x"; }

    std::string stored() const
    {
        std::ifstream in(file(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::expected<void, std::string> write(AuthProvider provider, BillingChoice choice)
    {
        return run_task(write_billing(m_state, provider, choice));
    }

    tavrin_test::TempDir m_data;
    tavrin_test::ScopedEnv m_env { "XDG_DATA_HOME", m_data.path().c_str() };
    ProviderAuthState m_state;
};

TEST_F(BillingFileTest, reads_each_kind_of_stored_file)
{
    struct Case {
        const char* name;
        std::optional<std::string> bytes;
        std::optional<BillingFile> expected;
    };
    const Case cases[] = {
        { "no file", std::nullopt, BillingFile { sub, sub } },
        { "only openai", R"({"openai":"apiKey"})", BillingFile { key, sub } },
        { "claude unset", R"({"openai":"subscription","claude":null})", BillingFile { sub, std::nullopt } },
        { "spaced, other keys", " {\n\t\"extra\": [1], \"claude\" : \"apiKey\" }\n ", BillingFile { sub, key } },
        { "key given twice", R"({"openai":"apiKey","openai":"subscription"})", std::nullopt },
        { "trailing text", R"({"openai":"apiKey"} x)", std::nullopt },
        { "two objects", R"({}{})", std::nullopt },
        { "unknown choice", R"({"claude":"ApiKey"})", std::nullopt },
        { "not an object", R"(["apiKey"])", std::nullopt },
        { "empty file", "", std::nullopt },
    };
    for (const auto& check : cases) {
        SCOPED_TRACE(check.name);
        ProviderAuthState state;
        fs::remove(file());
        if (check.bytes)
            put(*check.bytes);
        auto read = read_billing(state);
        if (check.expected) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *check.expected);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), billing_read_error);
        }
    }
}

TEST_F(BillingFileTest, an_unset_or_unreadable_choice_refuses_the_provider)
{
    put(R"({"openai":"apiKey","claude":null})");
    EXPECT_EQ(openai_billing(m_state), key);
    EXPECT_EQ(claude_billing(m_state), std::unexpected(std::string(billing_read_error)));

    ProviderAuthState fresh;
    put("{");
    EXPECT_EQ(openai_billing(fresh), std::unexpected(std::string(billing_read_error)));
}

TEST_F(BillingFileTest, a_read_error_is_tried_again_but_a_good_read_is_kept)
{
    put("not json");
    EXPECT_FALSE(read_billing(m_state));
    put(R"({"claude":"apiKey"})");
    EXPECT_EQ(read_billing(m_state), (BillingFile { sub, key }));
    // Another program's later edit is not seen until the next start.
    put(R"({"claude":"subscription"})");
    EXPECT_EQ(claude_billing(m_state), key);
}

TEST_F(BillingFileTest, writes_the_exact_bytes_privately_and_keeps_the_other_choice)
{
    ASSERT_TRUE(write(AuthProvider::anthropic, key));
    EXPECT_EQ(stored(), "{\n  \"openai\": \"subscription\",\n  \"claude\": \"apiKey\"\n}");
    ASSERT_TRUE(write(AuthProvider::openai, key));
    EXPECT_EQ(stored(), "{\n  \"openai\": \"apiKey\",\n  \"claude\": \"apiKey\"\n}");
    EXPECT_EQ(read_billing(m_state), (BillingFile { key, key }));

    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(BillingFileTest, a_write_over_an_unreadable_file_records_the_other_provider_unset)
{
    put(R"({"openai":"apiKey","openai":"apiKey"})");
    ASSERT_TRUE(write(AuthProvider::openai, key));
    EXPECT_EQ(stored(), "{\n  \"openai\": \"apiKey\",\n  \"claude\": null\n}");
    EXPECT_EQ(claude_billing(m_state), std::unexpected(std::string(billing_read_error)));
}

TEST_F(BillingFileTest, a_failed_write_answers_its_sentence_and_keeps_the_remembered_choices)
{
    put(R"({"openai":"subscription","claude":"subscription"})");
    ASSERT_TRUE(read_billing(m_state));
    // The application-data folder turns into a file: nothing can be written below it.
    fs::remove_all(file().parent_path());
    put_plain_file(file().parent_path());
    auto written = write(AuthProvider::anthropic, key);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Could not save the billing choice. Check that Tavrin Zedi's app data folder is writable.");
    EXPECT_EQ(claude_billing(m_state), sub);
}

// Changes of the two providers at the same moment: each write re-reads under the write lock,
// so neither undoes the other's choice.
TEST_F(BillingFileTest, writes_of_both_providers_at_once_keep_both_choices)
{
    auto& runtime = AsyncRuntime::shared();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ProviderAuthState state;
        fs::remove(file());
        auto choice = round % 2 ? key : sub;
        auto other = round % 2 ? sub : key;
        std::vector<std::future<std::expected<void, std::string>>> writes;
        writes.push_back(asio::co_spawn(runtime.executor(), write_billing(state, AuthProvider::openai, choice), asio::use_future));
        writes.push_back(asio::co_spawn(runtime.executor(), write_billing(state, AuthProvider::anthropic, other), asio::use_future));
        for (auto& written : writes)
            EXPECT_TRUE(written.get());
        EXPECT_EQ(read_billing(state), (BillingFile { choice, other }));
        ProviderAuthState reread;
        EXPECT_EQ(read_billing(reread), (BillingFile { choice, other }));
    }
}

TEST_F(BillingFileTest, the_codex_account_must_match_the_openai_choice)
{
    const std::string on_subscription = "OpenAI is set to subscription billing. Sign in with ChatGPT in Models & "
                                        "accounts; Tavrin Zedi will not use an API key instead.";
    const std::string on_key = "OpenAI is set to API key billing. Connect your saved key in Models & accounts; "
                               "Tavrin Zedi will not use your subscription instead.";
    struct Case {
        BillingChoice choice;
        nlohmann::json record;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        { sub, { { "account", { { "type", "chatgpt" } } } }, std::nullopt },
        { key, { { "account", { { "type", "apiKey" } } } }, std::nullopt },
        { sub, { { "account", { { "type", "apiKey" } } } }, on_subscription },
        { key, { { "account", { { "type", "chatgpt" } } } }, on_key },
        { key, nlohmann::json::object(), on_key },
        { sub, { { "account", nullptr } }, on_subscription },
        { sub, { { "account", { { "type", 1 } } } }, on_subscription },
        { key, "apiKey", on_key },
    };
    for (const auto& check : cases) {
        SCOPED_TRACE(check.record.dump());
        ProviderAuthState state;
        state.billing_cache = BillingFile { check.choice, sub };
        auto passed = assert_openai_account(state, check.record);
        if (!check.refusal)
            EXPECT_TRUE(passed) << passed.error();
        else
            EXPECT_EQ(passed, std::unexpected(*check.refusal));
    }
    // An unreadable choice refuses with the read error whatever the record says.
    put("[");
    EXPECT_EQ(assert_openai_account(m_state, { { "account", { { "type", "chatgpt" } } } }),
        std::unexpected(std::string(billing_read_error)));
}

TEST(KeyStateEntry, members_keep_their_order_and_words)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    serialize_key_state_entry(object, "openai", KeyState::unavailable);
    serialize_key_state_entry(object, "anthropic", KeyState::saved);
    serialize_key_state_entry(object, "other", KeyState::missing);
    EXPECT_EQ(object.dump(), R"({"openai":"unavailable","anthropic":"saved","other":"missing"})");
}

}
}
