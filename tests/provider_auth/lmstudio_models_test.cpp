#include "provider_auth/lmstudio_models.hpp"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model_service_test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::HttpsTestServer;
using Request = HttpsTestServer::Request;
using Response = HttpsTestServer::Response;
using tavrin_test::reply;

TEST(LmStudioBaseUrl, NormaliserTable)
{
    struct Case {
        const char* typed;
        const char* result;
    };
    const char* invalid = "The LM Studio server URL is not valid.";
    const char* scheme = "The LM Studio server URL must use http or https.";
    const char* extras = "The LM Studio server URL cannot contain credentials, a query, or a fragment.";
    for (auto [typed, result] : std::initializer_list<Case> {
             { "http://127.0.0.1:1234", "http://127.0.0.1:1234/v1" },
             { "  HTTP://LocalHost:1234/// ", "http://localhost:1234/v1" },
             { "http://127.0.0.1:1234/v1///", "http://127.0.0.1:1234/v1" },
             { "http://host/api/V1", "http://host/api/V1" },
             { "https://models.example:443/v1", "https://models.example/v1" },
             { "http://models.example:80", "http://models.example/v1" },
             { "", "Enter the LM Studio server URL, for example http://127.0.0.1:1234/v1" },
             { " /// ", "Enter the LM Studio server URL, for example http://127.0.0.1:1234/v1" },
             { "127.0.0.1:1234", invalid },
             { "localhost:1234", scheme },
             { "ftp://host/v1", scheme },
             { "http://user:secret@host:1234", extras },
             { "http://host:1234/?token=1", extras },
             { "http://host:1234#part", extras },
             { "http:", "The LM Studio server URL must include a host." },
         }) {
        auto normalised = normalize_lmstudio_base_url(typed);
        EXPECT_EQ(normalised ? *normalised : normalised.error(), result) << typed;
    }
}

TEST(LmStudioBaseUrl, NativeListDropsOnlyALowerCaseV1)
{
    EXPECT_EQ(lmstudio_native_models_url("http://127.0.0.1:1234/v1"), "http://127.0.0.1:1234/api/v1/models");
    EXPECT_EQ(lmstudio_native_models_url("http://host/lm/v1"), "http://host/lm/api/v1/models");
    EXPECT_EQ(lmstudio_native_models_url("http://host/V1"), "http://host/V1/api/v1/models");
}

TEST(LmStudioBearer, TheTokenLeavesThisMachineOnlyOverHttps)
{
    std::optional<std::string> saved = "lm-secret";
    struct Case {
        const char* url;
        const char* token;
    };
    for (auto [url, token] : std::initializer_list<Case> {
             { "http://127.0.0.1:1234/v1", "lm-secret" },
             { "http://127.8.9.10:1234/v1", "lm-secret" },
             { "http://[::1]:1234/v1", "lm-secret" },
             { "http://LOCALHOST:1234/v1", "lm-secret" },
             { "http://192.168.1.20:1234/v1", "lm-studio" },
             { "http://localhost.example.com/v1", "lm-studio" },
             { "http://[::2]:1234/v1", "lm-studio" },
             { "https://192.168.1.20:1234/v1", "lm-secret" },
         })
        EXPECT_EQ(lmstudio_bearer_token(url, saved), token) << url;
    EXPECT_EQ(lmstudio_bearer_token("https://host/v1", std::nullopt), "lm-studio");
}

TEST(LmStudioCatalog, EntryRulesTable)
{
    auto catalog = normalize_lmstudio_model_catalog(nlohmann::json::parse(R"({"models": [
        {"type": "llm", "key": " qwen/qwen3 ", "display_name": "Qwen 3", "publisher": "qwen", "max_context_length": 32768,
         "capabilities": {"trained_for_tool_use": true, "reasoning": {"allowed": ["on", "off"]}}},
        {"type": "embedding", "key": "nomic-embed"},
        {"type": "llm", "key": "   "},
        {"type": "llm", "key": "bare", "max_context_length": 4096.5, "capabilities": {"trained_for_tool_use": "yes"}},
        {"type": "llm", "key": "negative", "display_name": "", "publisher": "", "max_context_length": -1},
        "not an object"
    ]})"));
    ASSERT_TRUE(catalog);
    EXPECT_EQ(*catalog, nlohmann::json::parse(R"({"object": "list", "data": [
        {"id": "qwen/qwen3", "object": "model", "name": "Qwen 3", "owned_by": "qwen", "context_length": 32768,
         "trained_for_tool_use": true, "reasoning": {"allowed": ["on", "off"]}},
        {"id": "bare", "object": "model", "name": "bare", "owned_by": "LM Studio", "context_length": null,
         "trained_for_tool_use": null, "reasoning": null},
        {"id": "negative", "object": "model", "name": "", "owned_by": "", "context_length": null,
         "trained_for_tool_use": null, "reasoning": null}]})"));
    EXPECT_EQ(normalize_lmstudio_model_catalog(nlohmann::json::parse(R"({"models": []})")),
        nlohmann::json::parse(R"({"object": "list", "data": []})"));
    EXPECT_FALSE(normalize_lmstudio_model_catalog(nlohmann::json::parse(R"({"data": []})")));
    EXPECT_FALSE(normalize_lmstudio_model_catalog(nlohmann::json::parse(R"([])")));
}

class LmStudioModels : public tavrin_test::ModelServiceCommandTest {
protected:
    void SetUp() override
    {
        ModelServiceCommandTest::SetUp();
        provider_auth::register_lmstudio_commands(m_registry);
    }

    std::vector<Request> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    std::function<Response(const Request&)> m_answer;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    HttpsTestServer m_server { HttpsTestServer::RequestHandler([this](const Request& request) {
                                  {
                                      std::lock_guard lock(m_mutex);
                                      m_requests.push_back(request);
                                  }
                                  return m_answer(request);
                              }),
        HttpsTestServer::Mode::Plain };
};

TEST_F(LmStudioModels, NativeListIsNormalisedAndCarriesTheSavedTokenToLoopback)
{
    save_key("lmstudio-api-key", "lm-secret");
    m_answer = [](const Request& request) {
        if (request.target == "/api/v1/models")
            return reply(200, R"({"models": [{"type": "llm", "key": "m"}]})");
        return reply(500);
    };
    auto listed = run("list_lmstudio_models", { { "baseUrl", m_server.base_url() + "/" } });
    EXPECT_EQ(listed["data"][0]["id"], "m") << listed;
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].header("Authorization"), "Bearer lm-secret");
}

TEST_F(LmStudioModels, FallsBackToTheCompatibleListUnchanged)
{
    for (auto native : { reply(404, "{}"), reply(200, "<html>"), reply(200, R"({"data": []})") }) {
        m_answer = [&native](const Request& request) {
            if (request.target == "/api/v1/models")
                return native;
            return reply(200, R"({"object": "list", "data": [{"id": "compat", "extra": 1}]})");
        };
        EXPECT_EQ(run("list_lmstudio_models", { { "baseUrl", m_server.base_url() } }),
            nlohmann::json::parse(R"({"object": "list", "data": [{"id": "compat", "extra": 1}]})"));
        EXPECT_EQ(requests().back().target, "/v1/models");
        // Without a saved token the placeholder goes out.
        EXPECT_EQ(requests().back().header("Authorization"), "Bearer lm-studio");
    }
}

TEST_F(LmStudioModels, CompatibleListFailures)
{
    m_answer = [](const Request&) { return reply(401, "{}"); };
    auto refused = run("list_lmstudio_models", { { "baseUrl", m_server.base_url() } });
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("LM Studio rejected the model request: ")) << refused;
    m_answer = [](const Request& request) {
        return request.target == "/v1/models" ? reply(200, "nope") : reply(404);
    };
    refused = run("list_lmstudio_models", { { "baseUrl", m_server.base_url() } });
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Could not read LM Studio's model catalog: ")) << refused;
    EXPECT_EQ(run("list_lmstudio_models", { { "baseUrl", "localhost:1234" } }),
        refusal("The LM Studio server URL must use http or https."));
}

TEST_F(LmStudioModels, AClosedPortIsReportedAsNotRunning)
{
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    auto refused = run("list_lmstudio_models", { { "baseUrl", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) } });
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
        "Could not reach LM Studio. Start its local server and check the URL: "))
        << refused;
}

TEST_F(LmStudioModels, AServerThatNeverAnswersRunsOutOfTime)
{
    m_settings->lmstudio_request_timeout = std::chrono::milliseconds(300);
    m_answer = [](const Request&) {
        auto response = reply(200, R"({"data": []})");
        response.delay = std::chrono::seconds(3);
        return response;
    };
    auto refused = run("list_lmstudio_models", { { "baseUrl", m_server.base_url() } });
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
        "Could not reach LM Studio. Start its local server and check the URL: "))
        << refused;
    // Both the native and the compatible list were asked.
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(LmStudioModels, ATokenForAnotherHttpHostIsNeverSent)
{
    save_key("lmstudio-api-key", "lm-secret");
    m_answer = [](const Request&) { return reply(200, R"({"data": []})"); };
    // The loopback server reached under a name that is not a loopback name.
    auto url = "http://lan-box.test:" + std::to_string(m_server.port());
    m_settings->connect_to.push_back("lan-box.test:" + std::to_string(m_server.port()) + ":127.0.0.1:" + std::to_string(m_server.port()));
    EXPECT_EQ(run("list_lmstudio_models", { { "baseUrl", url } }), nlohmann::json::parse(R"({"data": []})"));
    for (const auto& request : requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer lm-studio");
}

TEST_F(LmStudioModels, ARefusalOverHttpFromAnotherHostSaysTheTokenStayedHere)
{
    auto url = "http://lan-box.test:" + std::to_string(m_server.port());
    m_settings->connect_to.push_back("lan-box.test:" + std::to_string(m_server.port()) + ":127.0.0.1:" + std::to_string(m_server.port()));
    m_answer = [](const Request&) { return reply(401, "{}"); };
    const std::string plain = "LM Studio rejected the model request: HTTP status client error (401) for url (" + url + "/v1/models)";
    // Without a saved token nothing was held back.
    EXPECT_EQ(run("list_lmstudio_models", { { "baseUrl", url } }), refusal(plain));
    save_key("lmstudio-api-key", "lm-secret");
    EXPECT_EQ(run("list_lmstudio_models", { { "baseUrl", url } }),
        refusal(plain
            + ". Tavrin Zedi sends the saved LM Studio token over plain http only to this computer; use an https address "
              "to reach a server on another machine with it."));
    // On this computer the token went and the refusal is the server's own.
    EXPECT_EQ(run("list_lmstudio_models", { { "baseUrl", m_server.base_url() } }),
        refusal("LM Studio rejected the model request: HTTP status client error (401) for url (" + m_server.base_url()
            + "/v1/models)"));
}

TEST_F(LmStudioModels, AnAnswerPastItsCapFailsWhileItArrives)
{
    for (bool declared : { true, false }) {
        m_answer = [declared](const Request&) {
            auto response = reply(200, "{\"data\": [\"" + std::string((4u << 20) + 1024, 'x') + "\"]}");
            response.omit_length = !declared;
            return response;
        };
        EXPECT_EQ(run("list_lmstudio_models", { { "baseUrl", m_server.base_url() } }),
            refusal("Could not reach LM Studio. Start its local server and check the URL: the answer was larger than "
                    "4 MiB, more than Tavrin Zedi reads from this service"))
            << declared;
    }
}

}
}
