#pragma once

#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "key_test_support.hpp"
#include "provider_auth/model_service_settings.hpp"
#include "support/https_server.hpp"

namespace tavrin_test {

/// An answer of the test server.
inline HttpsTestServer::Response reply(int status, std::string body = {},
    std::vector<std::pair<std::string, std::string>> headers = {})
{
    HttpsTestServer::Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

/// Model-service commands called as the page calls them, with an empty in-memory
/// credential store and settings that send the services' real host names to a loopback
/// server trusted through the test authority.
class ModelServiceCommandTest : public CredentialStoreTest {
protected:
    /// The command's JSON answer, or its sentence as {"error": sentence}.
    nlohmann::json run(std::string_view name, nlohmann::json arguments = nlohmann::json::object())
    {
        tavrin_vazi_lib::CommandInvocation call(std::string(name), "main", std::move(arguments), m_app);
        auto pending = boost::asio::co_spawn(tavrin_vazi_lib::AsyncRuntime::shared().executor(),
            (*m_registry.task(name))(std::move(call)), boost::asio::use_future);
        auto answer = pending.get();
        if (!answer)
            return { { "error", answer.error() } };
        if (auto* text = std::get_if<tavrin_vazi_lib::JsonText>(&*answer))
            return nlohmann::json::parse(text->text);
        return std::get<nlohmann::json>(*answer);
    }

    static nlohmann::json refusal(std::string sentence) { return { { "error", std::move(sentence) } }; }

    /// Sends `host`:443 to the server.
    void route(std::string_view host, const HttpsTestServer& server)
    {
        m_settings->connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, server.port()));
    }

    void save_key(const char* account, const char* value) { m_store->put(app_service, account, value); }

    void SetUp() override
    {
        CredentialStoreTest::SetUp();
        m_settings->trusted_ca_file = TestCertificates::shared().ca_file;
        m_app.manage(m_settings);
    }

    tavrin_vazi_lib::CommandRegistry m_registry;
    tavrin_vazi_lib::SharedState m_app;
    std::shared_ptr<tavrin_vazi_lib::ModelServiceSettings> m_settings
        = std::make_shared<tavrin_vazi_lib::ModelServiceSettings>();
};

}
