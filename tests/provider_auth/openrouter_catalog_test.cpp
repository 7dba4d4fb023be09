/*
 * Tests the slug, catalog and credit helpers directly, then runs the OpenRouter commands against a
 * local HTTPS server. The fixture routes openrouter.ai to that server, whose handler records each
 * request and answers with the test's m_answer. A test sets m_answer, runs a command, and compares
 * its JSON answer and the recorded targets and headers. The catalog and credits commands may ask a
 * second address after the first, so the number and order of requests matter as much as the
 * answer.
 */
#include "provider_auth/openrouter_catalog.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "model_service_test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::HttpsTestServer;
using Request = HttpsTestServer::Request;
using Response = HttpsTestServer::Response;
using tavrin_test::reply;

Response json_answer(int status, nlohmann::json body)
{
    return tavrin_test::reply(status, body.dump(), { { "Content-Type", "application/json" } });
}

// An OpenRouter stand-in that records what it was asked.
class OpenRouterCatalog : public tavrin_test::ModelServiceCommandTest {
protected:
    // The base set-up hands m_settings to the app, and route() then adds to that same object. The
    // commands must be registered before run() looks them up by name.
    void SetUp() override
    {
        ModelServiceCommandTest::SetUp();
        provider_auth::register_openrouter_catalog_commands(m_registry);
        route("openrouter.ai", m_server);
    }

    // Returns a copy made under the lock, so a test can walk the list while the server may still
    // be adding to it.
    std::vector<Request> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Must be set before a request arrives, since calling an empty std::function throws. Tests
    // replace it between commands, not during one.
    std::function<Response(const Request&)> m_answer;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    // Declared after the members its handler uses, so it is built after them and destroyed before
    // them.
    HttpsTestServer m_server { HttpsTestServer::RequestHandler([this](const Request& request) {
        {
            // The lock covers only the recording and is released before m_answer runs, so a slow
            // answer does not hold up requests().
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        return m_answer(request);
    }) };
};

TEST(OpenRouterModelPath, SlugsTable)
{
    struct Case {
        const char* slug;
        const char* path;
    };
    // Outer spaces are trimmed and a variant such as ":thinking" is cut off, while a space or "#"
    // inside a segment stays as it is. A null path marks a refusal: at least two segments are
    // needed, and an empty, "." or ".." segment is not accepted.
    for (auto [slug, path] : std::initializer_list<Case> {
             { "openai/gpt-4o", "openai/gpt-4o" },
             { "  anthropic/claude-sonnet:thinking ", "anthropic/claude-sonnet" },
             { "a/b/c", "a/b/c" },
             { "meta llama/model#1", "meta llama/model#1" },
             { "openai", nullptr },
             { "/openai/gpt", nullptr },
             { "openai//gpt", nullptr },
             { "openai/./gpt", nullptr },
             { "openai/..", nullptr },
             { "   ", nullptr },
             { "openai:free/gpt", nullptr },
             { "openai/", nullptr },
         }) {
        auto found = openrouter_model_path(slug);
        if (path == nullptr)
            EXPECT_EQ(found, std::unexpected(std::string("Enter a complete provider/model slug."))) << slug;
        else
            EXPECT_EQ(found, std::string(path)) << slug;
    }
}

TEST(OpenRouterToolModels, KeepsOnlyEntriesThatListTools)
{
    auto document = nlohmann::json::parse(R"({"data": [
        {"id": "a", "supported_parameters": ["tools", "temperature"]},
        {"id": "b", "supported_parameters": ["temperature"]},
        {"id": "c"},
        {"id": "d", "supported_parameters": ["Tools"]},
        "not an object",
        {"id": "e", "supported_parameters": "tools"},
        {"id": "f", "supported_parameters": ["reasoning", "tools"]}
    ], "other": 1})");
    // Only a and f have an array with the exact text "tools". In d the case differs, and e has a
    // plain string instead of an array, so both are dropped, as is the entry that is not an
    // object.
    auto filtered = openrouter_tool_models(document);
    EXPECT_EQ(filtered["data"], nlohmann::json::parse(R"([
        {"id": "a", "supported_parameters": ["tools", "temperature"]},
        {"id": "f", "supported_parameters": ["reasoning", "tools"]}])"));
    EXPECT_EQ(filtered["other"], 1);
    // Without an array under "data" there is nothing to filter, and the document comes back
    // unchanged.
    for (const char* shape : { R"([{"id": "a"}])", R"({"data": {"id": "a"}})", R"("text")" }) {
        auto other = nlohmann::json::parse(shape);
        EXPECT_EQ(openrouter_tool_models(other), other) << shape;
    }
}

TEST(OpenRouterCreditsParsing, AccountAndKeyLimitTable)
{
    // 10 credits less 12.5 used would be -2.5; the remainder stops at 0.0 while the used amount
    // keeps its 12.5.
    auto account = parse_openrouter_account_credits(nlohmann::json::parse(R"({"data": {"total_credits": 10, "total_usage": 12.5}})"));
    ASSERT_TRUE(account);
    // Comparing the dumped text also fixes the order of the members and the ".0" of floating-point
    // numbers, which a comparison of JSON values would let pass.
    EXPECT_EQ(to_json(*account).dump(), R"({"remaining":0.0,"used":12.5,"source":"account"})");
    // Both amounts have to be present as JSON numbers: a missing usage, a total given as the text
    // "10", or an array under "data" gives no result.
    EXPECT_FALSE(parse_openrouter_account_credits(nlohmann::json::parse(R"({"data": {"total_credits": 10}})")));
    EXPECT_FALSE(parse_openrouter_account_credits(nlohmann::json::parse(R"({"data": {"total_credits": "10", "total_usage": 1}})")));
    EXPECT_FALSE(parse_openrouter_account_credits(nlohmann::json::parse(R"({"data": [1, 2]})")));

    // A missing usage becomes null, so it stays distinct from a usage of zero.
    auto limit = parse_openrouter_key_limit(nlohmann::json::parse(R"({"data": {"limit_remaining": 5}})"));
    ASSERT_TRUE(limit);
    EXPECT_EQ(to_json(*limit).dump(), R"({"remaining":5.0,"used":null,"source":"keyLimit"})");
    // Both amounts stop at zero: -3 remaining and -1 used each become 0.0.
    auto negative = parse_openrouter_key_limit(nlohmann::json::parse(R"({"data": {"limit_remaining": -3, "usage": -1}})"));
    ASSERT_TRUE(negative);
    EXPECT_EQ(to_json(*negative).dump(), R"({"remaining":0.0,"used":0.0,"source":"keyLimit"})");
    // A null limit gives no result even though a usage is there.
    EXPECT_FALSE(parse_openrouter_key_limit(nlohmann::json::parse(R"({"data": {"limit_remaining": null, "usage": 2}})")));
}

TEST_F(OpenRouterCatalog, ModelLookupEncodesSegmentsAndNamesTheWholeSlugOn404)
{
    // Answers only the encoded target, so the first lookup succeeds only if the space became %20
    // and the "#" became %23 while the slash between the segments stayed.
    m_answer = [](const Request& request) {
        if (request.target == "/api/v1/models/meta%20llama/model%231/endpoints")
            return json_answer(200, { { "data", { { "id", "x" } } } });
        return json_answer(404, { { "error", "no" } });
    };
    EXPECT_EQ(run("openrouter_model", { { "slug", "meta llama/model#1" } }), nlohmann::json::parse(R"({"data": {"id": "x"}})"));
    // The request leaves out ":free", but the sentence names the slug with it, trimmed of its
    // outer spaces.
    EXPECT_EQ(run("openrouter_model", { { "slug", " openai/gpt-4o:free " } }),
        refusal("OpenRouter does not know the model openai/gpt-4o:free."));
    EXPECT_EQ(requests().back().target, "/api/v1/models/openai/gpt-4o/endpoints");
    EXPECT_EQ(requests().back().header("X-Title"), "Tavrin Zedi");
    // No key saved: no credential goes out.
    EXPECT_EQ(requests().back().header("Authorization"), std::nullopt);
    EXPECT_EQ(run("openrouter_model", { { "slug", "gpt-4o" } }), refusal("Enter a complete provider/model slug."));
    // The incomplete slug was refused before any request went out, so only the two earlier lookups
    // are counted.
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(OpenRouterCatalog, ModelLookupFailures)
{
    m_answer = [](const Request&) { return reply(500, "down"); };
    auto refused = run("openrouter_model", { { "slug", "openai/gpt" } });
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("OpenRouter rejected the model lookup: ")) << refused;
    // A success status with a body that is not JSON is reported as a reading problem, where the
    // 500 above was a rejection.
    m_answer = [](const Request&) { return reply(200, "<html>"); };
    refused = run("openrouter_model", { { "slug", "openai/gpt" } });
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Could not read the OpenRouter model: ")) << refused;
}

TEST_F(OpenRouterCatalog, RefusedAccountCatalogFallsBackToThePublicOne)
{
    save_key("openrouter-api-key", "sk-or-saved");
    m_answer = [](const Request& request) {
        if (request.target == "/api/v1/models/user")
            return json_answer(401, { { "error", "no" } });
        return json_answer(200, { { "data", { { { "id", "public" } } } } });
    };
    // The entry lists no supported parameters and is still returned: the public catalog is asked
    // for tool models in its query, and its answer is not filtered again here.
    EXPECT_EQ(run("list_openrouter_models"), nlohmann::json::parse(R"({"data": [{"id": "public"}]})"));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-or-saved");
    EXPECT_EQ(seen[1].target, "/api/v1/models?supported_parameters=tools");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer sk-or-saved");
    EXPECT_EQ(seen[1].header("X-Title"), "Tavrin Zedi");
}

TEST_F(OpenRouterCatalog, AccountCatalogIsFilteredAndABareArrayPassesUnchanged)
{
    save_key("openrouter-api-key", "sk-or-saved");
    auto body = nlohmann::json::parse(R"({"data": [{"id": "a", "supported_parameters": ["tools"]}, {"id": "b"}]})");
    // The body is captured by reference, so assigning a new one below changes the next answer
    // without a new handler.
    m_answer = [&body](const Request&) { return json_answer(200, body); };
    EXPECT_EQ(run("list_openrouter_models"), nlohmann::json::parse(R"({"data": [{"id": "a", "supported_parameters": ["tools"]}]})"));
    body = nlohmann::json::parse(R"([{"id": "b"}])");
    EXPECT_EQ(run("list_openrouter_models"), body);
    // One request for each call: an account catalog that answers is enough, and the public one is
    // not asked.
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(OpenRouterCatalog, WithoutAKeyOnlyThePublicCatalogIsAsked)
{
    m_answer = [](const Request&) { return json_answer(503, { { "error", "busy" } }); };
    auto refused = run("list_openrouter_models");
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("OpenRouter rejected the model catalog request: ")) << refused;
    // Without a key the account catalog is skipped, so the refused public request is the only one
    // and there is nothing to fall back to.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].target, "/api/v1/models?supported_parameters=tools");
}

TEST_F(OpenRouterCatalog, CreditsTable)
{
    // Has to run before the key is saved below; the command refuses without sending a request.
    EXPECT_EQ(run("openrouter_credits"), refusal("Add an OpenRouter API key to view credits."));
    EXPECT_TRUE(requests().empty());
    save_key("openrouter-api-key", "sk-or-saved");

    struct Case {
        int credits_status;
        const char* credits;
        int key_status;
        const char* key;
        const char* expected;
    };
    // A readable account balance wins, so the key's "{}" in the first row does no harm. A refused
    // balance, or one that is not JSON, gives way to the key's limit. With a null limit neither
    // source has an amount, and the last row's sentence is the answer.
    for (const auto& each : std::initializer_list<Case> {
             { 200, R"({"data": {"total_credits": 10, "total_usage": 12.5}})", 200, "{}",
                 R"({"remaining": 0.0, "used": 12.5, "source": "account"})" },
             { 403, "{}", 200, R"({"data": {"limit_remaining": 5}})", R"({"remaining": 5.0, "used": null, "source": "keyLimit"})" },
             { 200, "not json", 200, R"({"data": {"limit_remaining": 2, "usage": 1}})",
                 R"({"remaining": 2.0, "used": 1.0, "source": "keyLimit"})" },
             { 403, "{}", 200, R"({"data": {"limit_remaining": null}})",
                 R"({"error": "This OpenRouter API key does not expose an account balance or spending limit."})" },
         }) {
        // The row is captured by reference, so this handler must not outlast the table; the next
        // round, or the assignment after the loop, replaces it before another command runs.
        m_answer = [&each](const Request& request) {
            if (request.target == "/api/v1/credits")
                return reply(each.credits_status, each.credits);
            return reply(each.key_status, each.key);
        };
        EXPECT_EQ(run("openrouter_credits"), nlohmann::json::parse(each.expected)) << each.credits << " / " << each.key;
        ASSERT_FALSE(requests().empty());
        EXPECT_EQ(requests().back().header("Authorization"), "Bearer sk-or-saved");
    }
    // When both requests are refused, the answer speaks of the rejection and not of a key without
    // a limit.
    m_answer = [](const Request&) { return reply(401, "{}"); };
    auto refused = run("openrouter_credits");
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("OpenRouter rejected the usage request: ")) << refused;
}

TEST_F(OpenRouterCatalog, AnswersPastTheirCapFail)
{
    struct Case {
        const char* command;
        nlohmann::json arguments;
        // The largest answer in bytes that the command accepts: 32u << 20 is 32 MiB, 1u << 20 is 1
        // MiB, or 1048576 bytes.
        std::size_t fits;
        std::string refused;
    };
    const std::string over = ": the answer was larger than {}, more than Tavrin Zedi reads from this service";
    for (const auto& each : std::initializer_list<Case> {
             { "list_openrouter_models", nlohmann::json::object(), 32u << 20,
                 "Could not reach the OpenRouter model catalog" + fmt::format(fmt::runtime(over), "32 MiB") },
             { "openrouter_model", { { "slug", "openai/gpt-4o" } }, 1u << 20,
                 "Could not reach OpenRouter" + fmt::format(fmt::runtime(over), "1 MiB") },
         }) {
        // The catalogue's cap is large: only the answer past it is sent.
        auto sizes = each.fits > (1u << 20) ? std::vector<std::size_t> { each.fits + 64 }
                                             : std::vector<std::size_t> { each.fits - 64, each.fits + 64 };
        for (auto size : sizes) {
            m_answer = [size](const Request&) {
                // The JSON around the padding takes 14 bytes, so the body is size - 2 bytes long.
                // For the model lookup that makes 1048510 and 1048638 bytes, one on either side of
                // the cap.
                auto padding = std::string(size - 16, 'x');
                auto response = reply(200, "{\"data\": [\"" + padding + "\"]}");
                response.omit_length = true;
                return response;
            };
            auto answer = run(each.command, each.arguments);
            // Below the cap only the complaint about size is ruled out; what else the command
            // makes of the padded answer is left open.
            if (size < each.fits)
                EXPECT_FALSE(answer.contains("error") && answer["error"].get<std::string>().find("larger than") != std::string::npos)
                    << each.command;
            else
                EXPECT_EQ(answer, refusal(each.refused)) << each.command;
        }
    }
    // The balance's answer is small: one past its cap falls to the key's limit.
    save_key("openrouter-api-key", "sk-or-saved");
    // The balance would be readable and worth 1 but for its 70,000 bytes of padding, so the 5.0
    // below can only come from the key's limit.
    m_answer = [](const Request& request) {
        if (request.target == "/api/v1/credits")
            return reply(200, "{\"data\": {\"total_credits\": 1, \"total_usage\": 0, \"pad\": \"" + std::string(70'000, 'x') + "\"}}");
        return reply(200, R"({"data": {"limit_remaining": 5}})");
    };
    EXPECT_EQ(run("openrouter_credits"), nlohmann::json::parse(R"({"remaining": 5.0, "used": null, "source": "keyLimit"})"));
}

TEST_F(OpenRouterCatalog, RedirectsKeepTheKeyOnItsHostAndNeverGoToHttp)
{
    save_key("openrouter-api-key", "sk-or-saved");
    // The redirect leads from openrouter.ai to localhost, a different host name for the same
    // server, so both requests land in one list.
    m_answer = [this](const Request& request) {
        if (request.target == "/api/v1/credits")
            return reply(302, {}, { { "Location", "https://localhost:" + std::to_string(m_server.port()) + "/elsewhere" } });
        if (request.target == "/elsewhere")
            return json_answer(200, { { "data", { { "total_credits", 3 }, { "total_usage", 1 } } } });
        if (request.target == "/api/v1/key")
            return reply(301, {}, { { "Location", "http://openrouter.ai/api/v1/key" } });
        return json_answer(404, {});
    };
    // 3 credits less 1 used leaves 2.0, so the redirect was followed and its answer taken as the
    // account balance.
    EXPECT_EQ(run("openrouter_credits"), nlohmann::json::parse(R"({"remaining": 2.0, "used": 1.0, "source": "account"})"));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/elsewhere");
    // The key was sent for openrouter.ai and does not travel along to the other host.
    EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);

    // A redirect to plain http is answered as it came, never followed.
    m_answer = [](const Request& request) {
        if (request.target == "/api/v1/key")
            return reply(301, {}, { { "Location", "http://openrouter.ai/api/v1/key" } });
        // Refusing the balance makes the command go on to the key's limit, where the redirect to
        // http waits.
        return reply(401, "{}");
    };
    auto refused = run("openrouter_credits");
    // The 301 with its empty body is taken as the usage answer, so the sentence is about reading
    // it and not about a rejection.
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Could not read OpenRouter usage: ")) << refused;
    // Two requests came from the redirected balance above, and two from here: the balance and the
    // key's limit.
    EXPECT_EQ(requests().size(), 4u);
}

TEST_F(OpenRouterCatalog, AnUnreachableServiceIsNamed)
{
    // Replaces the fixture's route instead of adding to it, and leads to loopback port 1 rather
    // than to the test server's port.
    m_settings->connect_to = { "openrouter.ai:443:127.0.0.1:1" };
    auto refused = run("openrouter_model", { { "slug", "openai/gpt" } });
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Could not reach OpenRouter: ")) << refused;
}

}
}
