/*
 * Checks that test environment variables can send the hosted services, the catalogue page and the
 * update feed to loopback, and that the configured addresses stay in place otherwise. Helpers near
 * the top set the variables, call the switch and hand back what it produced, so a check is one
 * call with its values. Expectations depend on whether the switch was compiled in. The fixture
 * further down starts a local node server and puts a route to it into the shared state. The relay
 * and the catalogue commands then run against that route, and the server's request log shows what
 * they sent.
 */
#include "app/test_service_endpoints.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/https_get.hpp"
#include "desktop/updater/updater.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/model_service_settings.hpp"
#include "provider_auth/model_service_test_support.hpp"
#include "provider_auth/openrouter_catalog.hpp"
#include "provider_auth/openrouter_relay.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using namespace std::chrono_literals;

constexpr const char* automation_name = "TAVRIN_TEST_AUTOMATION";
constexpr const char* connect_to_name = "TAVRIN_TEST_SERVICES_CONNECT_TO";
constexpr const char* trusted_ca_name = "TAVRIN_TEST_SERVICES_CA";

#ifdef TAVRIN_TEST_SERVICE_ENDPOINTS
// A constant tested with an ordinary if keeps both branches compiled in either configuration; the
// tests pick their expectation from it at run time.
constexpr bool endpoints_compiled_in = true;
#else
constexpr bool endpoints_compiled_in = false;
#endif

/// The settings the switch registers under these three variables (null: unset).
std::shared_ptr<ModelServiceSettings> registered(const char* automation_value, const char* connect_value, const char* ca_value)
{
    // Still alive when the switch below reads the variables, which happens inside this function.
    tavrin_test::ScopedEnv env;
    for (auto [name, value] : { std::pair { automation_name, automation_value }, { connect_to_name, connect_value }, { trusted_ca_name, ca_value } }) {
        // Null and the empty string are different inputs: null removes the variable, while "" sets
        // it to nothing. The table of refused cases uses both.
        if (value)
            env.set(name, value);
        else
            env.unset(name);
    }
    SharedState state;
    register_test_service_endpoints(state);
    // Null when the switch registered nothing. Otherwise the shared pointer keeps the settings
    // alive after the local state is gone.
    return state.try_get<ModelServiceSettings>();
}

/// The page proxy the switch names under these variables.
std::optional<platform::TestPageProxy> page_proxy(const char* proxy, const char* automation = "1")
{
    // The certificate path and the catalogue address are fixed, so the proxy and the automation
    // value are what a caller can vary. The host in the result has to come from the address passed
    // on the last line.
    tavrin_test::ScopedEnv env;
    env.set(automation_name, automation);
    env.set("TAVRIN_TEST_PAGE_PROXY", proxy);
    env.set("TAVRIN_TEST_PAGE_CERTIFICATE", "/tmp/leaf.pem");
    return test_page_proxy("https://raw.example.test/owner/repo/main/");
}

TEST(TestPageProxy, TakesOnlyALoopbackProxyUnderAutomationForTheCatalogueHost)
{
    auto taken = page_proxy("http://127.0.0.1:8123");
    // Without the switch even this valid proxy yields nothing, and the remaining checks do not
    // apply.
    if (!endpoints_compiled_in) {
        EXPECT_FALSE(taken);
        return;
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->host, "raw.example.test");
    EXPECT_EQ(taken->proxy, "http://127.0.0.1:8123");
    EXPECT_EQ(taken->certificate, std::filesystem::path("/tmp/leaf.pem"));
    for (const char* refused : { "http://10.0.0.2:8123", "http://127.0.0.1.example.test:80", "http://127.0.0.1:", "https://127.0.0.1:8123" })
        EXPECT_FALSE(page_proxy(refused)) << refused;
    // The same proxy that was accepted above, so the automation value alone explains the refusal.
    EXPECT_FALSE(page_proxy("http://127.0.0.1:8123", "0"));
}

/// The updater's settings after the switch, under these variables.
updater::UpdaterSettings update_settings(const char* feed, const char* automation = "1", const char* ca = "/tmp/feed-ca.pem")
{
    tavrin_test::ScopedEnv env;
    env.set(automation_name, automation);
    env.set("TAVRIN_TEST_UPDATE_FEED", feed);
    // A null certificate path leaves the variable unset, which is how a feed without its
    // certificate is tried.
    if (ca)
        env.set("TAVRIN_TEST_UPDATE_CA", ca);
    else
        env.unset("TAVRIN_TEST_UPDATE_CA");
    updater::UpdaterSettings settings;
    // Stands for the configured feed. The switch edits the settings in place, so a refused feed
    // shows up as this address still being there.
    settings.endpoints = { "https://updates.example.test/latest.json" };
    apply_test_update_feed(settings);
    return settings;
}

TEST(TestUpdateFeed, TakesOnlyALoopbackFeedWithItsCertificateUnderAutomation)
{
    auto taken = update_settings("https://127.0.0.1:8443/latest.json");
    if (!endpoints_compiled_in) {
        EXPECT_EQ(taken.endpoints, std::vector<std::string> { "https://updates.example.test/latest.json" });
        return;
    }
    // The loopback feed replaces the list rather than joining it; with the configured address
    // still listed, the updater could fall back to it.
    EXPECT_EQ(taken.endpoints, std::vector<std::string> { "https://127.0.0.1:8443/latest.json" });
    EXPECT_EQ(taken.trusted_ca_file, std::filesystem::path("/tmp/feed-ca.pem"));
    // Two feeds on other hosts, one of them starting with the loopback digits, then automation
    // off, then no certificate. The feed and its certificate are taken together or not at all, so
    // a refusal must also leave the certificate path empty.
    for (auto kept : { update_settings("https://updates.attacker.test/latest.json"), update_settings("https://127.0.0.1.attacker.test/x"),
             update_settings("https://127.0.0.1:8443/latest.json", "0"), update_settings("https://127.0.0.1:8443/latest.json", "1", nullptr) }) {
        EXPECT_EQ(kept.endpoints, std::vector<std::string> { "https://updates.example.test/latest.json" });
        EXPECT_FALSE(kept.trusted_ca_file);
    }
}

TEST(TestPageProxy, ReadsTheHostOfAnAddress)
{
    EXPECT_EQ(address_host("https://raw.example.test/a/b"), "raw.example.test");
    EXPECT_EQ(address_host("https://raw.example.test:8443/"), "raw.example.test");
    EXPECT_EQ(address_host("https://user@raw.example.test/"), "");
    EXPECT_EQ(address_host("http://raw.example.test/"), "");
}

TEST(TestServiceEndpoints, AreReadOnlyUnderAutomationWithBothVariables)
{
    const char* route = "openrouter.ai:443:127.0.0.1:4443";
    struct Case {
        const char* automation_value;
        const char* connect_value;
        const char* ca_value;
    };
    // Each row spoils one value of an otherwise complete set, so a row that registers something
    // points at the condition that was lost. Automation has to be exactly "1": "true" and " 1"
    // with its leading space do not count, and an empty variable is treated like a missing one.
    for (const auto& each : std::initializer_list<Case> {
             { nullptr, route, "/tmp/ca.pem" },
             { "0", route, "/tmp/ca.pem" },
             { "true", route, "/tmp/ca.pem" },
             { " 1", route, "/tmp/ca.pem" },
             { "1", nullptr, "/tmp/ca.pem" },
             { "1", route, nullptr },
             { "1", route, "" },
             { "1", "", "/tmp/ca.pem" },
         }) {
        EXPECT_EQ(registered(each.automation_value, each.connect_value, each.ca_value), nullptr)
            << (each.automation_value ? each.automation_value : "(unset)") << " / "
            << (each.connect_value ? each.connect_value : "(unset)") << " / " << (each.ca_value ? each.ca_value : "(unset)");
    }
    // Without the switch the services keep their real hosts and the system's trust.
    SharedState untouched;
    // Nothing was registered in this state, so the call falls back to the defaults.
    auto defaults = model_service_settings(untouched);
    EXPECT_EQ(defaults.openrouter_base, "https://openrouter.ai");
    EXPECT_TRUE(defaults.connect_to.empty());
    EXPECT_FALSE(defaults.trusted_ca_file);
}

TEST(TestServiceEndpoints, UnderAutomationTheyRouteToLoopbackInTestBuildsOnly)
{
    // The doubled comma leaves an empty entry in the middle, which is skipped: three pieces come
    // in and two routes come out, in their original order.
    auto settings = registered("1", "openrouter.ai:443:127.0.0.1:4443,,chatgpt.com:443:localhost:5443", "/tmp/ca.pem");
    if (!endpoints_compiled_in) {
        // Other builds have no such switch at all.
        EXPECT_EQ(settings, nullptr);
        return;
    }
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->connect_to, (std::vector<std::string> { "openrouter.ai:443:127.0.0.1:4443", "chatgpt.com:443:localhost:5443" }));
    EXPECT_EQ(settings->trusted_ca_file, std::filesystem::path("/tmp/ca.pem"));
    // Only the route and the trust change: the services keep their addresses.
    EXPECT_EQ(settings->openrouter_base, "https://openrouter.ai");

    // Entries that lead off this machine are dropped; with none left nothing is registered.
    auto mixed = registered("1", "openrouter.ai:443:203.0.113.9:443,openrouter.ai:443:127.0.0.1:4443", "/tmp/ca.pem");
    // One unusable entry does not void the list; the loopback one beside it is kept.
    ASSERT_NE(mixed, nullptr);
    EXPECT_EQ(mixed->connect_to, (std::vector<std::string> { "openrouter.ai:443:127.0.0.1:4443" }));
    EXPECT_EQ(registered("1", "openrouter.ai:443:evil.example:443", "/tmp/ca.pem"), nullptr);
}

TEST(TestServiceEndpoints, LoopbackEntryTable)
{
    struct Case {
        const char* entry;
        bool loopback;
    };
    for (const auto& each : std::initializer_list<Case> {
             { "openrouter.ai:443:127.0.0.1:4443", true },
             { "openrouter.ai:443:localhost:4443", true },
             { "openrouter.ai:443:[::1]:4443", true },
             { "openrouter.ai:443:127.0.0.2:4443", false },
             { "openrouter.ai:443:127.0.0.1.example:4443", false },
             { "openrouter.ai:443:203.0.113.9:4443", false },
             { "openrouter.ai:443::4443", false },
             { "openrouter.ai:443:127.0.0.1:", false },
             { "openrouter.ai:443:127.0.0.1:44x3", false },
             { "openrouter.ai::127.0.0.1:4443", false },
             { ":443:127.0.0.1:4443", false },
             { "openrouter.ai:443:127.0.0.1", false },
             { "127.0.0.1", false },
             { "", false },
         }) {
        EXPECT_EQ(is_loopback_connect_to(each.entry), each.loopback) << each.entry;
    }
}

// The loopback stand-in of the hosted services that the window's journeys use
// (tests/peers/stand_ins), reached through the switch as the application reaches it.
class ServicesStandIn : public tavrin_test::CredentialStoreTest {
protected:
    // A failed assertion in here keeps the test body from running, so the tests can rely on a
    // started server and a registered route.
    void SetUp() override
    {
        CredentialStoreTest::SetUp();
        ASSERT_TRUE(std::filesystem::is_regular_file(TAVRIN_NODE_EXECUTABLE))
            << "node is missing at '" << TAVRIN_NODE_EXECUTABLE << "': the stand-in needs it";
        // The process sits in an optional because it can start only after the check for node
        // above.
        m_server.emplace(tavrin_test::ChildProcess::start(TAVRIN_NODE_EXECUTABLE,
            { TAVRIN_STAND_INS_DIR "/responses_stand_in.mjs", m_folder.path().string() },
            tavrin_test::ChildProcess::Group::OwnGroup));
        // The server announces itself with one line of JSON holding its certificate path, log path
        // and port. Waiting for it also means the port is known before a route is built.
        auto line = m_server->read_line();
        ASSERT_FALSE(line.empty()) << "the stand-in did not start";
        auto started = nlohmann::json::parse(line);
        m_ca = started.at("ca").get<std::string>();
        m_log = started.at("requestsLog").get<std::string>();
        auto route = fmt::format("openrouter.ai:443:127.0.0.1:{}", started.at("port").get<int>());
        // Both branches leave equivalent settings in the state, so the tests below run in either
        // kind of build. With the switch compiled in, the route takes the same way through the
        // environment as in the application; the variables are needed only while the switch reads
        // them.
        if (endpoints_compiled_in) {
            tavrin_test::ScopedEnv env;
            env.set(automation_name, "1");
            env.set(connect_to_name, route);
            env.set(trusted_ca_name, m_ca.string());
            register_test_service_endpoints(m_app);
        } else {
            auto settings = std::make_shared<ModelServiceSettings>();
            settings->connect_to = { route };
            settings->trusted_ca_file = m_ca;
            m_app.manage(settings);
        }
        // Without registered settings the tests would quietly use the default address, which is
        // the public service.
        ASSERT_NE(m_app.try_get<ModelServiceSettings>(), nullptr);
    }

    /// The requests the stand-in logged.
    std::vector<nlohmann::json> logged() const
    {
        // The log holds one JSON object per line. Blank lines are skipped because parsing an empty
        // string throws, and a log that cannot be opened gives an empty list.
        std::vector<nlohmann::json> entries;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                entries.push_back(nlohmann::json::parse(line));
        return entries;
    }

    // Runs a command to its end and brings its outcome into one shape: a failure becomes an object
    // with an "error" member, JSON text is parsed, and a JSON value is returned as it is. The
    // command must already be registered in m_registry.
    nlohmann::json run(std::string_view name, nlohmann::json arguments = nlohmann::json::object())
    {
        CommandInvocation call(std::string(name), "main", std::move(arguments), m_app);
        auto answer = tavrin_test::start_task((*m_registry.task(name))(std::move(call))).get();
        if (!answer)
            return { { "error", answer.error() } };
        if (auto* text = std::get_if<JsonText>(&*answer))
            return nlohmann::json::parse(text->text);
        return std::get<nlohmann::json>(*answer);
    }

    // Members are destroyed in reverse order, so the server's handle goes before the folder the
    // server was given.
    tavrin_test::TempDir m_folder;
    std::optional<tavrin_test::ChildProcess> m_server;
    std::filesystem::path m_ca;
    std::filesystem::path m_log;
    SharedState m_app;
    CommandRegistry m_registry;
};

TEST_F(ServicesStandIn, TheRelayForwardsATurnOverTlsWithTheSavedKey)
{
    const std::string key = "sk-or-v1-standin-relay-key";
    // The callback holds shared ownership of the list and the mutex, so both stay valid for as
    // long as the relay keeps it. The mutex is there because the callback may run on another
    // thread than the test.
    auto charges = std::make_shared<std::vector<nlohmann::json>>();
    auto mutex = std::make_shared<std::mutex>();
    auto started = start_openrouter_relay(
        [charges, mutex](std::string_view name, nlohmann::json payload) {
            std::lock_guard lock(*mutex);
            if (name == "codex-event")
                charges->push_back(std::move(payload));
        },
        key, model_service_settings(m_app));
    ASSERT_TRUE(started) << started.error();
    auto relay = std::move(*started);

    // As codex sends a turn: the relay's token as its key, a streamed Responses request.
    nlohmann::json body = { { "model", "standin/compact-model" }, { "stream", true },
        { "input", { { { "type", "message" }, { "role", "user" },
                       { "content", { { { "type", "input_text" }, { "text", "Hello there" } } } } } } } };
    HttpsSession session;
    HttpsGetRequest request;
    request.url = relay->base_url() + "/responses";
    request.method = "POST";
    request.body = body.dump();
    // The client shows the relay's token, not the saved key. The log check further down expects
    // the saved key, which proves that the relay exchanges one for the other.
    request.headers = { "Authorization: Bearer " + relay->token(), "Content-Type: application/json",
        "Accept: text/event-stream", "Expect:" };
    request.allow_http = true;
    // Lifts the size limit so that it cannot cut the stream short.
    request.cap = SIZE_MAX;
    request.timeout = 30s;
    std::string streamed;
    request.on_data = [&](std::string_view piece) { streamed.append(piece); };
    auto answer = session.get(request);
    EXPECT_EQ(answer.status, 200) << streamed;
    // Streamed word by word, relayed as it came.
    EXPECT_NE(streamed.find("\"delta\":\" from\""), std::string::npos) << streamed;
    EXPECT_NE(streamed.find("\"text\":\"Reply 1 from the stand-in.\""), std::string::npos) << streamed;
    EXPECT_NE(streamed.find("response.completed"), std::string::npos) << streamed;

    auto requests = logged();
    // Exactly one entry: the relay neither repeated the turn nor sent anything else along with it.
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen["method"], "POST");
    // The relay's own "/responses" becomes the service's path, and the host is still openrouter.ai
    // although the connection went to 127.0.0.1. The route changes where the connection goes, not
    // what the request says.
    EXPECT_EQ(seen["url"], "/api/v1/responses");
    EXPECT_EQ(seen["host"], "openrouter.ai");
    EXPECT_EQ(seen["authorized"], true);
    // Compared inside the log only: the key itself is never printed.
    EXPECT_TRUE(seen["headers"]["authorization"] == "Bearer " + key) << "the stand-in did not see the saved key";
    EXPECT_EQ(seen["body"]["model"], "standin/compact-model");

    // The stand-in's charge reaches the application once.
    std::lock_guard lock(*mutex);
    ASSERT_EQ(charges->size(), 1u);
    EXPECT_EQ((*charges)[0]["method"], "tavrin/openrouterCharge");
}

TEST_F(ServicesStandIn, TheCatalogueListsTwoModelsOfDifferentContextLengths)
{
    provider_auth::register_openrouter_catalog_commands(m_registry);
    auto public_list = run("list_openrouter_models");
    ASSERT_TRUE(public_list.contains("data")) << public_list.dump();

    // The commands are not registered again after this, so the second listing shows that a key
    // saved later is picked up at the next call.
    m_store->put(tavrin_test::app_service, "openrouter-api-key", "sk-or-v1-standin-catalogue-key");
    auto account_list = run("list_openrouter_models");
    ASSERT_TRUE(account_list.contains("data")) << account_list.dump();
    // Collecting by id makes the order of the models irrelevant, while comparing whole maps still
    // catches a missing or an additional model.
    for (const auto& listing : { public_list, account_list }) {
        std::map<std::string, int> windows;
        for (const auto& model : listing["data"])
            windows[model["id"].get<std::string>()] = model["context_length"].get<int>();
        EXPECT_EQ(windows, (std::map<std::string, int> { { "standin/compact-model", 32768 }, { "standin/roomy-model", 262144 } }));
    }
    auto described = run("openrouter_model", { { "slug", "standin/roomy-model" } });
    EXPECT_EQ(described["data"]["endpoints"][0]["context_length"], 262144) << described.dump();
    EXPECT_EQ(run("openrouter_model", { { "slug", "standin/absent-model" } }),
        (nlohmann::json { { "error", "OpenRouter does not know the model standin/absent-model." } }));

    // The public list goes without a key; the account's and the lookups carry the saved one.
    std::vector<std::pair<std::string, bool>> asked;
    // Each run waits for its answer, so the log follows the order of the four calls. Four entries
    // also show that the second listing was asked for anew and not answered from the first.
    for (const auto& entry : logged())
        asked.emplace_back(entry["url"].get<std::string>(), entry["authorized"].get<bool>());
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>> { { "/api/v1/models?supported_parameters=tools", false },
                         { "/api/v1/models/user", true }, { "/api/v1/models/standin/roomy-model/endpoints", true },
                         { "/api/v1/models/standin/absent-model/endpoints", true } }));
}

}
}
