#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "fakes/responses_standin.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/provider_auth_state.hpp"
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

TEST(CodexRpcReal, a_thread_a_turn_with_an_approved_command_and_the_thread_list_against_the_real_codex)
{
    fs::path real = fs::path(TAVRIN_PEERS_BIN) / "codex";
    if (!fs::exists(real))
        FAIL() << "The real codex is not installed under tests/peers (run scripts/setup.sh).";
    tavrin_test::RuntimeMachine machine;
    // Codex keeps its home in the application-data folder, which must not lie in the temp folder.
    tavrin_test::TempDir data_root;
    machine.environment.set("TMPDIR", "/tmp");
    machine.environment.set("XDG_DATA_HOME", (data_root.path() / "data").string());
    machine.environment.set("TAVRIN_VAZI_CODEX_PATH", fs::canonical(real).string());
    machine.environment.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    machine.environment.set("OPENROUTER_API_KEY", "standin-key");
    fs::path project = fs::canonical(machine.root.path()) / "project";
    fs::create_directories(project);
    tavrin_test::ResponsesStandIn model("echo hello-from-tool > tool-output.txt");

    RuntimeState state;
    auto host = std::make_shared<CodexStartHost>();
    host->application_version = "1.31.5";
    host->events = [](std::string_view, Json) {};
    state.codex_host = host;
    provider_auth::ProviderAuthState auth;
    ASSERT_TRUE(run_task(provider_auth::write_billing(auth, provider_auth::AuthProvider::openai,
        provider_auth::BillingChoice::subscription)));
    agents::ChildAgentState bridges;
    auto rpc = [&](const char* method, Json params) {
        return run_task(codex_rpc(CodexRpcServices { state, auth, bridges }, method, std::move(params)));
    };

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

}
}
