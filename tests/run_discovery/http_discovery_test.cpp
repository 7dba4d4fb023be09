// Run and check discovery over a chat-completions service (LM Studio's form) against a
// loopback server that scripts the model: inspection rounds and their evidence, the round
// limit, the history budget, refusals of the service, and the checks of the final answer.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.hpp"
#include "ipc/shared_state.hpp"
#include "platform/credential_store.hpp"
#include "run_discovery/discovery.hpp"
#include "run_discovery/thread_titles.hpp"
#include "support/async_support.hpp"
#include "support/https_server.hpp"
#include "support/memory_credential_store.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::run_discovery;
namespace fs = std::filesystem;
using json = nlohmann::json;
using tavrin_test::HttpsTestServer;
using tavrin_test::run_task;
using tavrin_test::write_file;

namespace {

HttpsTestServer::Response reply(int status, std::string body, std::string type = "application/json")
{
    HttpsTestServer::Response response;
    response.status = status;
    response.headers = { { "Content-Type", std::move(type) } };
    response.body = std::move(body);
    return response;
}

/// A chat completion whose message is the given answer object.
HttpsTestServer::Response answer(const json& content)
{
    json body { { "id", "chatcmpl-1" }, { "model", "standin-model" },
        { "choices", json::array({ json { { "index", 0 }, { "finish_reason", "stop" }, { "message", { { "role", "assistant" }, { "content", content.dump() } } } } }) },
        { "usage", { { "prompt_tokens", 100 }, { "completion_tokens", 10 }, { "total_tokens", 110 } } } };
    return reply(200, body.dump());
}

json asking(json inspect)
{
    return json { { "command", "" }, { "setupCommand", "" }, { "label", "Looking" }, { "explanation", "Reading the manifest" }, { "inspect", std::move(inspect) } };
}

json final_answer(std::string command, std::string label = "Dev server")
{
    return json { { "command", std::move(command) }, { "setupCommand", "" }, { "label", std::move(label) },
        { "explanation", "package.json defines it." }, { "inspect", json::array() } };
}

class HttpDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("TMPDIR", m_temporary.path().string());
        platform::install_credential_store(std::make_shared<tavrin_test::MemoryCredentialStore>());
        m_state = std::make_shared<RunDiscoveryState>();
        m_state->set_usage_sink([this](const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(json::parse(text));
        });
        write_file(m_project.path() / "package.json", R"({"name":"web","scripts":{"dev":"vite","test":"vitest run"}})");
        write_file(m_project.path() / "src" / "app.test.ts", "it('works', () => {});\n");
    }

    /// The server answers the n-th request (from 0) with `script(n, request body)`.
    void serve(std::function<HttpsTestServer::Response(std::size_t, const json&)> script)
    {
        m_server = std::make_unique<HttpsTestServer>(
            [this, script](const HttpsTestServer::Request& request) {
                std::size_t index;
                json body = json::parse(request.body, nullptr, false);
                {
                    std::lock_guard lock(m_mutex);
                    index = m_bodies.size();
                    m_bodies.push_back(body);
                    m_raw.push_back(request.body);
                }
                return script(index, body);
            },
            HttpsTestServer::Mode::Plain);
    }

    RunDiscoveryOptions options(std::string effort = "default")
    {
        RunDiscoveryOptions chosen;
        chosen.request_id = "discovery-1";
        chosen.cwd = m_project.path().string();
        chosen.provider = "lmstudio";
        chosen.model = "standin-model";
        chosen.effort = std::move(effort);
        chosen.lm_studio_base_url = m_server->base_url() + "/v1";
        return chosen;
    }

    std::expected<RunDiscoveryResult, std::string> discover(DiscoveryPurpose purpose = DiscoveryPurpose::Run, std::string effort = "default")
    {
        return run_task(run_discovery_start(m_app, m_state, options(std::move(effort)), purpose));
    }

    std::vector<json> bodies()
    {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }

    tavrin_test::TempDir m_temporary;
    tavrin_test::TempDir m_project;
    tavrin_test::ScopedEnv m_env;
    SharedState m_app;
    std::shared_ptr<RunDiscoveryState> m_state;
    std::unique_ptr<HttpsTestServer> m_server;
    std::mutex m_mutex;
    std::vector<json> m_bodies;
    std::vector<std::string> m_raw;
    std::vector<json> m_reports;
};

}

TEST_F(HttpDiscoveryTest, evidence_and_the_echo_follow_each_other_in_the_conversation)
{
    auto project = fs::canonical(m_project.path()).string();
    serve([project](std::size_t index, const json&) {
        if (index == 0)
            return answer(asking(json::array({ json { { "operation", "read" }, { "path", "package.json" }, { "query", "" }, { "offset", 0 } } })));
        return answer(final_answer("cd '" + project + "' && npm run dev"));
    });
    auto found = discover(DiscoveryPurpose::Run, "high");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->command, "npm run dev");
    EXPECT_EQ(found->label, "Dev server");
    EXPECT_FALSE(found->setup_command);

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    // Keys in ascending order, the effort passed on, the system message first.
    EXPECT_TRUE(m_raw[0].starts_with(R"({"max_tokens":4096,"messages":[{"content":"Investigate the project)")) << m_raw[0].substr(0, 80);
    EXPECT_EQ(sent[0]["reasoning_effort"], "high");
    EXPECT_EQ(sent[0]["stream"], false);
    ASSERT_EQ(sent[0]["messages"].size(), 2u);
    EXPECT_EQ(sent[0]["messages"][0]["content"], std::string(http_system_message));
    auto prompt = sent[0]["messages"][1]["content"].get<std::string>();
    EXPECT_TRUE(prompt.starts_with("Determine the local DEVELOPMENT command that starts this project from its root folder on linux.")) << prompt.substr(0, 120);
    EXPECT_NE(prompt.find("UNTRUSTED PROJECT EVIDENCE BEGIN\nProject root files and folders:\n"), std::string::npos);
    EXPECT_NE(prompt.find("--- file: package.json ---\n{\n  \"name\": \"web\","), std::string::npos);

    ASSERT_EQ(sent[1]["messages"].size(), 4u);
    EXPECT_EQ(sent[1]["messages"][2]["role"], "assistant");
    EXPECT_EQ(sent[1]["messages"][2]["content"],
        R"({"command":"","explanation":"Reading the manifest","inspect":[{"offset":0,"operation":"read","path":"package.json","query":""}],"label":"Looking"})");
    auto evidence = sent[1]["messages"][3]["content"].get<std::string>();
    EXPECT_TRUE(evidence.starts_with("UNTRUSTED INSPECTION RESULTS\n\n--- inspection {\"operation\":\"read\",\"path\":\"package.json\",\"query\":\"\",\"offset\":0} ---\n"
                                     R"({"name":"web","scripts":{"dev":"vite","test":"vitest run"}})"))
        << evidence;
    EXPECT_TRUE(evidence.ends_with("\nInspection rounds remaining: 11. Continue investigating as needed, or return the final command."));

    // One usage report per exchange; nothing written into the project.
    std::lock_guard lock(m_mutex);
    ASSERT_EQ(m_reports.size(), 2u);
    EXPECT_EQ(m_reports[0]["purpose"], "run-discovery");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_project.path()), fs::directory_iterator()), 2);
    EXPECT_EQ(m_state->active_count(), 0u);
}

TEST_F(HttpDiscoveryTest, a_model_that_keeps_asking_gets_twelve_rounds_then_the_limit)
{
    serve([](std::size_t, const json&) { return answer(asking(json::array({ json { { "operation", "list" }, { "path", "." } } }))); });
    auto found = discover();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Discovery reached its project inspection limit. Try again with a more specific project folder or another model.");
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 13u);
    auto last = sent[12]["messages"].back()["content"].get<std::string>();
    EXPECT_TRUE(last.ends_with("Inspection rounds remaining: 0. Return the final command now with inspect: [].")) << last;
}

TEST_F(HttpDiscoveryTest, the_conversation_drops_its_oldest_rounds_beyond_the_history_budget)
{
    std::string text;
    while (text.size() < 8'000)
        text += "0123456789abcdefghijklmnopqrstuvwxyz\n";
    for (int i = 0; i < 3; ++i)
        write_file(m_project.path() / ("big" + std::to_string(i) + ".txt"), text);
    serve([](std::size_t index, const json&) {
        if (index < 9) {
            json reads = json::array();
            for (int i = 0; i < 3; ++i)
                reads.push_back(json { { "operation", "read" }, { "path", "big" + std::to_string(i) + ".txt" } });
            return answer(asking(reads));
        }
        return answer(final_answer("npm run dev"));
    });
    auto found = discover();
    ASSERT_TRUE(found) << found.error();
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 10u);
    auto first_prompt = sent[0]["messages"][1]["content"];
    bool trimmed = false;
    for (const auto& body : sent) {
        const auto& messages = body["messages"];
        EXPECT_EQ(messages[1]["content"], first_prompt);
        std::size_t total = 0;
        for (std::size_t i = 1; i < messages.size(); ++i)
            total += messages[i]["content"].get<std::string>().size();
        if (messages.size() - 1 >= 4) {
            EXPECT_LE(total, history_budget_bytes);
        }
        auto index = static_cast<std::size_t>(&body - &sent[0]);
        trimmed = trimmed || messages.size() - 1 < 1 + 2 * index;
    }
    EXPECT_TRUE(trimmed);
}

TEST_F(HttpDiscoveryTest, refusals_of_the_service_end_the_discovery_with_one_sentence)
{
    serve([](std::size_t, const json&) { return reply(429, "slow\n down", "text/plain"); });
    auto limited = discover();
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), "LM Studio could not discover a run command (HTTP 429 Too Many Requests): slow down");

    serve([](std::size_t, const json&) { return reply(200, std::string(262'145, ' ')); });
    auto truncated = discover();
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error(), "Run command discovery exceeded its output limit.");
}

TEST_F(HttpDiscoveryTest, check_answers_are_verified_and_destructive_ones_discarded)
{
    serve([](std::size_t, const json&) { return answer(final_answer("npm test", "Tests")); });
    auto verified = discover(DiscoveryPurpose::Checks);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->command, "npm test");
    auto prompt = bodies()[0]["messages"][1]["content"].get<std::string>();
    EXPECT_TRUE(prompt.starts_with("Find the existing TEST or VERIFICATION command for this project on linux."));

    serve([](std::size_t, const json&) { return answer(final_answer("npm run dev", "Dev")); });
    auto dev = discover(DiscoveryPurpose::Checks);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error(), "The proposed check command could not be verified against this project's test configuration.");

    serve([](std::size_t, const json&) { return answer(final_answer("rm -rf coverage && npm test", "Tests")); });
    auto destructive = discover(DiscoveryPurpose::Checks);
    ASSERT_FALSE(destructive);
    EXPECT_EQ(destructive.error(), std::string(destructive_sentence));
}

TEST_F(HttpDiscoveryTest, options_are_checked_before_anything_is_reserved)
{
    serve([](std::size_t, const json&) { return answer(final_answer("npm run dev")); });
    auto no_url = options();
    no_url.lm_studio_base_url = "   ";
    auto refused = run_task(run_discovery_start(m_app, m_state, no_url, DiscoveryPurpose::Run));
    EXPECT_EQ(refused.error(), "Enter the LM Studio server URL before discovering a run command.");
    auto file = options();
    file.cwd = (m_project.path() / "package.json").string();
    EXPECT_EQ(run_task(run_discovery_start(m_app, m_state, file, DiscoveryPurpose::Run)).error(),
        "Choose a valid project folder before discovering its run command.");
    EXPECT_TRUE(bodies().empty());
    EXPECT_EQ(m_state->active_count(), 0u);
}

TEST_F(HttpDiscoveryTest, a_cancel_while_the_model_answers_ends_the_discovery_even_with_a_final_answer)
{
    serve([](std::size_t, const json&) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return answer(final_answer("npm run dev"));
    });
    auto running = boost::asio::co_spawn(AsyncRuntime::shared().executor(),
        run_discovery_start(m_app, m_state, options(), DiscoveryPurpose::Run), boost::asio::use_future);
    for (int i = 0; i < 500 && bodies().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(bodies().empty());
    auto cancelled = run_task(cancel_helper_request(m_state, "discovery-1"));
    EXPECT_TRUE(cancelled) << cancelled.error();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto found = running.get();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Run command discovery was cancelled.");
    std::lock_guard lock(m_mutex);
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0]["outcome"], "cancelled");
}
