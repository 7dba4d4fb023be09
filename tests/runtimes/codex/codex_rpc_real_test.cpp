#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "base/async_runtime.hpp"
#include "fakes/responses_standin.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "runtimes/codex/codex_param_checks.hpp"
#include "runtimes/codex/codex_respond.hpp"
#include "runtimes/codex/codex_rpc.hpp"
#include "runtimes/codex/codex_service.hpp"
#include "runtimes/codex/codex_start.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"
#include "../common/runtime_fixture.hpp"

namespace tavrin_vazi_lib::codex_rpc_real_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using tavrin_test::run_task;

/// Polls, without any timing claim, until the condition holds (at most about a minute).
bool eventually(const std::function<bool()>& condition)
{
    for (int attempt = 0; attempt < 1200; ++attempt) {
        if (condition())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

/// The application's Codex runtime over the real codex, offline, with its standard error kept.
struct RealCodex {
    fs::path real = fs::path(TAVRIN_PEERS_BIN) / "codex";
    tavrin_test::RuntimeMachine machine;
    // Codex keeps its home in the application-data folder, which must not lie in the temp folder.
    tavrin_test::TempDir data_root;
    fs::path project;
    RuntimeState state;
    provider_auth::ProviderAuthState auth;
    agents::ChildAgentState bridges;
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> stderr_lines;
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();

    RealCodex()
    {
        machine.environment.set("TMPDIR", "/tmp");
        machine.environment.set("XDG_DATA_HOME", (data_root.path() / "data").string());
        if (fs::exists(real))
            machine.environment.set("TAVRIN_VAZI_CODEX_PATH", fs::canonical(real).string());
        machine.environment.set("PATH", "/usr/local/bin:/usr/bin:/bin");
        machine.environment.set("OPENROUTER_API_KEY", "standin-key");
        project = fs::canonical(machine.root.path()) / "project";
        fs::create_directories(project);
        auto host = std::make_shared<CodexStartHost>();
        host->application_version = "1.31.5";
        host->events = [lines = lines](std::string_view, Json payload) {
            std::lock_guard lock(lines->mutex);
            for (const auto& record : payload.is_array() ? payload : Json::array({ payload }))
                if (record.is_object() && record.value("stream", "") == "stderr")
                    lines->stderr_lines.push_back(record.value("line", ""));
        };
        state.codex_host = host;
    }

    std::expected<Json, std::string> rpc(const char* method, Json params)
    {
        return run_task(codex_rpc(CodexRpcServices { state, auth, bridges }, method, std::move(params)));
    }

    bool stderr_holds(std::string_view text)
    {
        std::lock_guard lock(lines->mutex);
        for (const auto& line : lines->stderr_lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST(CodexRpcReal, a_thread_a_turn_with_an_approved_command_and_the_thread_list_against_the_real_codex)
{
    RealCodex codex;
    if (!fs::exists(codex.real))
        FAIL() << "The real codex is not installed under tests/peers (run scripts/setup.sh).";
    const auto& project = codex.project;
    auto& state = codex.state;
    tavrin_test::ResponsesStandIn model("echo hello-from-tool > tool-output.txt");
    ASSERT_TRUE(run_task(provider_auth::write_billing(codex.auth, provider_auth::AuthProvider::openai,
        provider_auth::BillingChoice::subscription)));
    auto rpc = [&](const char* method, Json params) { return codex.rpc(method, std::move(params)); };

    auto started = rpc("thread/start",
        { { "modelProvider", "openrouter" }, { "model", "standin-model" }, { "cwd", project.string() },
            { "config", { { "model_providers", { { "openrouter", { { "base_url", model.v1_url() } } } } } } } });
    ASSERT_TRUE(started) << started.error();
    std::string thread_id = (*started)["thread"]["id"];

    auto turn = rpc("turn/start",
        { { "threadId", thread_id }, { "cwd", project.string() },
            { "input", { { { "type", "text" }, { "text", "Please RUN_TOOL now." } } } },
            { "sandboxPolicy", { { "type", "dangerFullAccess" } } }, { "approvalPolicy", "untrusted" } });
    ASSERT_TRUE(turn) << turn.error();

    auto server = run_task(ensure_codex_runtime(state));
    ASSERT_TRUE(server) << server.error();
    std::optional<Json> approval_id;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock((*server)->server_requests_mutex);
        for (const auto& [key, identity] : (*server)->server_requests)
            if (identity.method == "item/commandExecution/requestApproval")
                approval_id = Json::parse(key);
        return approval_id.has_value();
    })) << "no command approval arrived";
    EXPECT_FALSE(fs::exists(project / "tool-output.txt"));

    auto answered = run_task(codex_respond(state, *approval_id, { { "decision", "accept" } }, std::nullopt));
    ASSERT_TRUE(answered) << answered.error();
    auto again = run_task(codex_respond(state, *approval_id, { { "decision", "accept" } }, std::nullopt));
    EXPECT_FALSE(again);
    EXPECT_TRUE(eventually([&] { return fs::exists(project / "tool-output.txt"); }));
    EXPECT_TRUE(eventually([&] { return model.model_requests() >= 2; }));

    auto listed = rpc("thread/list", { { "modelProviders", Json::array() } });
    ASSERT_TRUE(listed) << listed.error();
    bool found = false;
    for (const auto& entry : (*listed)["data"])
        found = found || entry.value("id", "") == thread_id;
    EXPECT_TRUE(found) << listed->dump();

    ASSERT_TRUE(run_task(stop_codex_runtime(state)));
}

TEST(CodexRpcReal, a_file_read_whose_answer_is_over_the_cap_fails_alone_and_the_same_server_answers_the_next)
{
    fs::path real = fs::path(TAVRIN_PEERS_BIN) / "codex";
    ASSERT_TRUE(fs::exists(real)) << "The real codex is not installed under tests/peers (run scripts/setup.sh).";
    tavrin_test::RuntimeMachine machine;
    tavrin_test::TempDir data_root;
    machine.environment.set("TMPDIR", "/tmp");
    machine.environment.set("XDG_DATA_HOME", (data_root.path() / "data").string());
    machine.environment.set("TAVRIN_VAZI_CODEX_PATH", fs::canonical(real).string());
    machine.environment.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    fs::path project = fs::canonical(machine.root.path()) / "project";
    fs::create_directories(project);
    // 52 MiB of content is about 69 MiB of Base64: over the 64 MiB a line may hold.
    {
        std::ofstream big(project / "big.bin", std::ios::binary);
        const std::string block(1 << 20, 'z');
        for (int i = 0; i < 52; ++i)
            big << block;
    }
    tavrin_test::write_file(project / "small.txt", "small file");

    RuntimeState state;
    auto host = std::make_shared<CodexStartHost>();
    host->application_version = "1.31.5";
    host->events = [](std::string_view, Json) {};
    state.codex_host = host;
    provider_auth::ProviderAuthState auth;
    ASSERT_TRUE(run_task(provider_auth::write_billing(auth, provider_auth::AuthProvider::openai,
        provider_auth::BillingChoice::subscription)));
    agents::ChildAgentState bridges;
    auto read = [&](const fs::path& path) {
        return run_task(codex_rpc(CodexRpcServices { state, auth, bridges }, "fs/readFile", { { "path", path.string() } }));
    };

    auto before = read(project / "small.txt");
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ((*before)["dataBase64"], "c21hbGwgZmlsZQ==");

    auto big = read(project / "big.bin");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "The Codex App Server's answer was larger than 64 MiB, more than Tavrin Zedi reads, so this "
                           "request failed. The runtime is still running.");

    auto after = read(project / "small.txt");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ((*after)["dataBase64"], "c21hbGwgZmlsZQ==");
    EXPECT_EQ((*after)["runtimeInstance"], (*before)["runtimeInstance"]);

    ASSERT_TRUE(run_task(stop_codex_runtime(state)));
}

// The real app server reads a message nested up to 127 levels deep, the message itself being the
// first; a deeper one it drops with no answer, so the request would wait out its time limit.
TEST(CodexRpcReal, parameters_as_deep_as_the_real_codex_reads_go_out_and_deeper_ones_are_refused)
{
    RealCodex codex;
    ASSERT_TRUE(fs::exists(codex.real)) << "The real codex is not installed under tests/peers (run scripts/setup.sh).";
    auto nested = [](std::size_t depth) { return Json::parse(std::string(depth, '[') + std::string(depth, ']')); };

    auto deepest = codex.rpc("model/list", { { "deep", nested(codex_max_param_nesting - 1) } });
    ASSERT_TRUE(deepest) << deepest.error();
    auto deeper = codex.rpc("model/list", { { "deep", nested(codex_max_param_nesting) } });
    EXPECT_EQ(deeper,
        std::unexpected(std::string("TAVRIN_NOT_DISPATCHED: Codex cannot read parameters nested more than 126 levels "
                                    "deep, so the request was not sent.")));

    // Sent past the check, the same request is one the app server cannot read.
    auto server = run_task(ensure_codex_runtime(codex.state));
    ASSERT_TRUE(server) << server.error();
    auto unread = boost::asio::co_spawn(AsyncRuntime::shared().executor(),
        (*server)->send_request("model/list", { { "deep", nested(codex_max_param_nesting) } }), boost::asio::use_future);
    EXPECT_TRUE(eventually([&] { return codex.stderr_holds("recursion limit exceeded"); }));
    ASSERT_TRUE(run_task(stop_codex_runtime(codex.state)));
    EXPECT_FALSE(unread.get()) << "the app server answered a message it should not have read";
}


/// Every file under `folder` whose bytes hold `text`.
std::vector<fs::path> files_holding(const fs::path& folder, const std::string& text)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file() && tavrin_test::read_file(it->path()).find(text) != std::string::npos)
            found.push_back(it->path());
    return found;
}

// With an OpenRouter key saved, the real codex reaches the model through the relay, which
// adds the key; a command that prints its environment shows neither the key nor the relay's
// token, and codex's home (its shell snapshots above all) never holds the key.
TEST(CodexRpcReal, an_openrouter_turn_through_the_relay_keeps_the_saved_key_from_codex_and_its_commands)
{
    fs::path real = fs::path(TAVRIN_PEERS_BIN) / "codex";
    ASSERT_TRUE(fs::exists(real)) << "The real codex is not installed under tests/peers (run scripts/setup.sh).";
    const std::string key = "sk-or-v1-saved-e2e-key-7f3a9c1d5b";
    tavrin_test::RuntimeMachine machine;
    tavrin_test::TempDir data_root;
    machine.environment.set("TMPDIR", "/tmp");
    machine.environment.set("XDG_DATA_HOME", (data_root.path() / "data").string());
    machine.environment.set("TAVRIN_VAZI_CODEX_PATH", fs::canonical(real).string());
    machine.environment.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    machine.environment.set("SHELL", "/bin/bash");
    machine.environment.unset("OPENROUTER_API_KEY");
    machine.environment.set("ANTHROPIC_API_KEY", "sk-ant-api03-not-for-codex");
    fs::path project = fs::canonical(machine.root.path()) / "project";
    fs::create_directories(project);
    tavrin_test::ResponsesStandIn model("env", tavrin_test::HttpsTestServer::Mode::Tls);

    struct Seen {
        std::mutex mutex;
        std::string text;
    };
    auto seen = std::make_shared<Seen>();
    RuntimeState state;
    auto host = std::make_shared<CodexStartHost>();
    host->application_version = "1.31.5";
    host->events = [seen](std::string_view name, Json payload) {
        std::lock_guard lock(seen->mutex);
        seen->text += std::string(name) + " " + payload.dump() + "\n";
    };
    host->event_text = [seen](std::string_view name, std::string payload) {
        std::lock_guard lock(seen->mutex);
        seen->text += std::string(name) + " " + payload + "\n";
    };
    host->model_services.trusted_ca_file = tavrin_test::TestCertificates::shared().ca_file;
    host->model_services.connect_to = { "openrouter.ai:443:127.0.0.1:" + std::to_string(model.port()) };
    host->read_openrouter_key = [key]() -> boost::asio::awaitable<std::optional<std::string>> { co_return key; };
    state.codex_host = host;
    provider_auth::ProviderAuthState auth;
    ASSERT_TRUE(run_task(provider_auth::write_billing(auth, provider_auth::AuthProvider::openai,
        provider_auth::BillingChoice::subscription)));
    agents::ChildAgentState bridges;
    auto rpc = [&](const char* method, Json params) {
        return run_task(codex_rpc(CodexRpcServices { state, auth, bridges }, method, std::move(params)));
    };
    auto page_saw = [&] {
        std::lock_guard lock(seen->mutex);
        return seen->text;
    };

    auto started = rpc("thread/start",
        { { "modelProvider", "openrouter" }, { "model", "standin-model" }, { "cwd", project.string() } });
    ASSERT_TRUE(started) << started.error();
    std::string thread_id = (*started)["thread"]["id"];
    auto turn = rpc("turn/start",
        { { "threadId", thread_id }, { "cwd", project.string() },
            { "input", { { { "type", "text" }, { "text", "Please RUN_TOOL now." } } } },
            { "sandboxPolicy", { { "type", "dangerFullAccess" } } }, { "approvalPolicy", "never" } });
    ASSERT_TRUE(turn) << turn.error();
    ASSERT_TRUE(eventually([&] { return page_saw().find("turn/completed") != std::string::npos; })) << page_saw();

    auto server = run_task(ensure_codex_runtime(state));
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE((*server)->relay_token);
    const std::string token = *(*server)->relay_token;
    auto text = page_saw();
    EXPECT_NE(text.find("OPENROUTER_API_KEY=[hidden]"), std::string::npos) << "the command printed its environment";
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("sk-ant-api03-not-for-codex"), std::string::npos);
    auto credentials = model.model_credentials();
    ASSERT_GE(credentials.size(), 2u) << "the command's output went back to the model";
    for (const auto& credential : credentials)
        EXPECT_EQ(credential, "Bearer " + key);

    ASSERT_TRUE(run_task(stop_codex_runtime(state)));
    fs::path codex_home = data_root.path() / "data" / "dev.tavrin.zedi" / "codex-home";
    ASSERT_TRUE(fs::is_directory(codex_home));
    EXPECT_EQ(files_holding(codex_home, key), std::vector<fs::path> {});
    EXPECT_EQ(files_holding(codex_home, "sk-ant-api03-not-for-codex"), std::vector<fs::path> {});
}

}
}
