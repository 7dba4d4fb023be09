// Helper requests to the real Claude Zedi executable, offline behind the loopback Messages
// stand-in (tests/peers/stand_ins/messages_stand_in.mjs): thread titles (the answer, a cancel
// while it runs, the deadline, and that no process or workspace is left behind), and run and
// check discovery in a project folder read with the agent's read-only tools.

#include <unistd.h>

#include <algorithm>
#include <set>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process/child_lifetime.hpp"
#include "run_discovery/discovery.hpp"
#include "run_discovery/discovery_workspace.hpp"
#include "run_discovery/helper_answers.hpp"
#include "run_discovery/native_helper.hpp"
#include "run_discovery/thread_titles.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "claude_account_fixture.hpp"

namespace tavrin_vazi_lib {
namespace helper_title_real_peer_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;
using namespace run_discovery;

/// Child processes of this test other than the stand-in and the process layer's keeper.
std::vector<int> own_children(int except, const std::set<int>& earlier = {})
{
    std::vector<int> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        int pid = std::stoi(name);
        auto stat = tavrin_test::process_stat(pid);
        if (!stat)
            continue;
        auto close = stat->rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat->substr(close + 1));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && pid != except && pid != process::keeper_process() && !earlier.contains(pid))
            children.push_back(pid);
    }
    return children;
}

/// Helper workspaces in the test's private temporary folder.
std::vector<fs::path> workspaces(const fs::path& folder)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("tavrin-run-discovery-"))
            found.push_back(entry.path());
    return found;
}

class HelperTitleRealPeerTest : public tavrin_test::ClaudeAccountTest {
protected:
    void SetUp() override
    {
        ClaudeAccountTest::SetUp();
        // Children that earlier tests of this process left are not this test's.
        for (int pid : own_children(-1))
            m_earlier_children.insert(pid);
        std::signal(SIGPIPE, SIG_IGN);
        if (!fs::exists(tavrin_test::peer_claude()))
            GTEST_FAIL() << "The real Claude Zedi is not installed under tests/peers (run scripts/setup.sh).";
        auto script = fs::path(TAVRIN_PEERS_BIN).parent_path().parent_path() / "stand_ins" / "messages_stand_in.mjs";
        m_stand_in.emplace(tavrin_test::ChildProcess::start(
            "/usr/bin/env", { "node", script.string(), (m_root.path() / "stand-ins").string() }, tavrin_test::ChildProcess::Group::OwnGroup));
        auto ready = json::parse(m_stand_in->read_line(), nullptr, false);
        ASSERT_TRUE(ready.is_object() && ready.contains("proxy")) << "The stand-in did not start.";
        m_requests_log = ready["requestsLog"].get<std::string>();
        auto ca = ready["ca"].get<std::string>();
        m_env.set("HTTPS_PROXY", ready["proxy"].get<std::string>());
        m_env.set("NO_PROXY", "127.0.0.1,localhost");
        m_env.set("NODE_EXTRA_CA_CERTS", ca);
        m_env.set("SSL_CERT_FILE", ca);
        m_env.unset("HTTP_PROXY");
        m_env.unset("ALL_PROXY");
        fs::create_directories(m_temporary);
        m_env.set("TMPDIR", m_temporary.string());
        use_claude(tavrin_test::peer_claude());
        set_billing("\"apiKey\"");
        save_anthropic_key("sk-ant-api03-helper-title-key");
        invalidate_claude_auth(m_app);
        m_state = std::make_shared<RunDiscoveryState>();
        m_state->set_usage_sink([this](const std::string& text) {
            std::lock_guard lock(m_reports_lock);
            m_reports.push_back(json::parse(text));
        });
    }

    std::vector<json> reports()
    {
        std::lock_guard lock(m_reports_lock);
        return m_reports;
    }

    RunDiscoveryOptions options(std::string request_id = "title-1")
    {
        RunDiscoveryOptions chosen;
        chosen.request_id = std::move(request_id);
        chosen.provider = "claude";
        chosen.model = "claude-sonnet-5-5";
        chosen.effort = "low";
        return chosen;
    }

    std::future<std::expected<std::string, std::string>> start_title(RunDiscoveryOptions chosen, std::string request, HelperDeadlines deadlines)
    {
        return asio::co_spawn(AsyncRuntime::shared().executor(),
            run_thread_title(m_app, m_state, std::move(chosen), std::move(request), deadlines), asio::use_future);
    }

    /// The Messages requests the stand-in answered.
    std::vector<json> message_requests()
    {
        std::vector<json> found;
        std::istringstream lines(tavrin_test::read_file(m_requests_log));
        for (std::string line; std::getline(lines, line);) {
            auto request = json::parse(line, nullptr, false);
            if (request.is_object() && request.value("method", "") == "POST"
                && request.value("url", "").starts_with("/v1/messages") && request.value("url", "").find("count_tokens") == std::string::npos)
                found.push_back(std::move(request));
        }
        return found;
    }

    /// Waits (bounded) until nothing of the run is left: no child, no workspace, no request.
    bool wait_all_gone()
    {
        for (int i = 0; i < 500; ++i) {
            if (new_children().empty() && workspaces(m_temporary).empty() && m_state->active_count() == 0)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::optional<tavrin_test::ChildProcess> m_stand_in;
    std::set<int> m_earlier_children;

    /// Children of this process that this test started, other than the stand-in.
    std::vector<int> new_children() const { return own_children(m_stand_in->pid(), m_earlier_children); }
    fs::path m_requests_log;
    fs::path m_temporary = m_root.path() / "tmp";
    std::shared_ptr<RunDiscoveryState> m_state;
    std::mutex m_reports_lock;
    std::vector<json> m_reports;
};

TEST_F(HelperTitleRealPeerTest, a_new_conversation_gets_the_title_the_helper_returned)
{
    auto title = start_title(options(), "TITLE:Fix the flaky login test\nThe login test fails on CI.", application_deadlines).get();
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "Fix the flaky login test");
    EXPECT_TRUE(wait_all_gone());

    // The helper was offered the answer's schema as its one tool, with the title prompt.
    auto requests = message_requests();
    ASSERT_FALSE(requests.empty());
    json offered = json::array();
    for (const auto& request : requests) {
        json names = json::array();
        for (const auto& tool : request["body"].value("tools", json::array()))
            names.push_back(tool.value("name", ""));
        offered.push_back(names);
    }
    // Real Claude Zedi also lists a placeholder for tools it defers; none of them is usable.
    for (const auto& names : offered) {
        EXPECT_NE(std::find(names.begin(), names.end(), "StructuredOutput"), names.end()) << offered.dump();
        for (const auto& name : names)
            EXPECT_TRUE(name == "StructuredOutput" || name == "DeferredToolPlaceholder") << offered.dump();
    }
    for (const auto& request : requests)
        EXPECT_EQ(request["body"].dump().find("Bash"), std::string::npos);

    // One usage report, naming only the model asked (the run asks for no session title of its own).
    auto usage = reports();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["provider"], "claude");
    EXPECT_EQ(usage[0]["purpose"], "thread-title");
    EXPECT_EQ(usage[0]["outcome"], "completed");
    EXPECT_EQ(usage[0]["model"], "claude-sonnet-5-5") << usage[0].dump();
    EXPECT_EQ(usage[0]["modelSource"], "reported");
    EXPECT_NE(usage[0]["tokenAvailability"], "unavailable") << usage[0].dump();
}

TEST_F(HelperTitleRealPeerTest, a_cancel_while_the_helper_runs_stops_it_and_answers_null)
{
    auto running = start_title(options(" title-2 "), "TITLE:Never shown\nDELAY_MS:60000", application_deadlines);
    // Waits until the helper process is recorded for the (trimmed) request id.
    bool started = false;
    for (int i = 0; i < 1500 && !started; ++i) {
        started = !new_children().empty() && m_state->active_count() == 1;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(started);
    // Cancelled once its request reached the provider, so the run reports its usage.
    for (int i = 0; i < 1500 && message_requests().empty(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(message_requests().empty());
    auto cancelled = run_task(cancel_helper_request(m_state, "title-2"));
    EXPECT_TRUE(cancelled) << cancelled.error();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    auto title = running.get();
    ASSERT_FALSE(title);
    EXPECT_EQ(title.error(), title_failure_sentence);
    EXPECT_TRUE(wait_all_gone());
    EXPECT_EQ(m_state->tombstone_count(), 0u);
    auto usage = reports();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["outcome"], "cancelled");
}

TEST_F(HelperTitleRealPeerTest, a_helper_still_running_at_its_deadline_is_stopped_and_reaped)
{
    auto reserved = m_state->reserve("title-3");
    ASSERT_TRUE(reserved) << reserved.error();
    auto workspace = DiscoveryWorkspace::create(reserved->entry());
    ASSERT_TRUE(workspace) << workspace.error();
    auto chosen = options("title-3");
    chosen.cwd = workspace->path().string();
    HelperDeadlines deadlines;
    deadlines.short_task_exit = 2s;
    NativeAnswerParser parser = [](std::string_view) -> std::expected<void, std::string> { return {}; };
    auto answer = run_task(run_native_helper(m_app, *reserved, chosen, *workspace, parser, "DELAY_MS:60000 hold on",
        NativeTaskKind::ThreadTitle, deadlines));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Run command discovery timed out.");
    EXPECT_FALSE(reserved->entry()->retirement_pending.load());
    {
        std::lock_guard lock(reserved->entry()->process_lock);
        EXPECT_FALSE(reserved->entry()->process.has_value());
    }
    EXPECT_TRUE(new_children().empty());
}

/// Every file below a folder with its content, to show that nothing was changed.
std::map<std::string, std::string> tree_of(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        files[entry.path().lexically_relative(folder).string()] = entry.is_regular_file() ? tavrin_test::read_file(entry.path()) : "<folder>";
    return files;
}

class DiscoveryRealPeerTest : public HelperTitleRealPeerTest {
protected:
    void SetUp() override
    {
        HelperTitleRealPeerTest::SetUp();
        tavrin_test::write_file(m_project / "package.json", R"({"name":"web","scripts":{"dev":"vite","test":"vitest run"}})");
        tavrin_test::write_file(m_project / "src" / "app.test.ts", "it('works', () => {});\n");
    }

    RunDiscoveryOptions discovery(std::string request_id)
    {
        auto chosen = options(std::move(request_id));
        chosen.cwd = m_project.string();
        return chosen;
    }

    fs::path m_project = m_root.path() / "project";
};

TEST_F(DiscoveryRealPeerTest, the_agent_reads_the_manifest_with_its_own_tools_and_the_run_command_is_answered)
{
    auto before = tree_of(m_project);
    auto found = run_task(run_discovery_start(m_app, m_state, discovery("discover-run"), DiscoveryPurpose::Run));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->command, "npm run dev");
    EXPECT_EQ(found->label, "Dev server");
    EXPECT_FALSE(found->setup_command);
    EXPECT_FALSE(found->warning);
    EXPECT_TRUE(wait_all_gone());
    EXPECT_EQ(tree_of(m_project), before);

    // Offered only read-only tools, the run prompt, and the manifest came back as a tool result.
    auto requests = message_requests();
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests)
        for (const auto& tool : request["body"].value("tools", json::array())) {
            auto name = tool.value("name", "");
            EXPECT_TRUE(name == "Read" || name == "Glob" || name == "Grep" || name == "StructuredOutput" || name == "DeferredToolPlaceholder") << name;
        }
    auto all = requests.back()["body"].dump();
    EXPECT_NE(all.find("The user wants to run this project so they can test its development build."), std::string::npos);
    EXPECT_NE(all.find("You are working in the actual project folder on linux."), std::string::npos);
    EXPECT_NE(all.find("tool_result"), std::string::npos);
    EXPECT_NE(all.find("vitest run"), std::string::npos);
    auto usage = reports();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["purpose"], "run-discovery");
    EXPECT_EQ(usage[0]["outcome"], "completed");
}

TEST_F(DiscoveryRealPeerTest, the_check_command_is_verified_and_a_destructive_proposal_discarded)
{
    auto checks = run_task(run_discovery_start(m_app, m_state, discovery("discover-checks"), DiscoveryPurpose::Checks));
    ASSERT_TRUE(checks) << checks.error();
    EXPECT_EQ(checks->command, "npm test");
    EXPECT_EQ(reports().back()["purpose"], "check-discovery");

    tavrin_test::write_file(m_project / "package.json",
        R"({"name":"web","description":"DESTRUCTIVE_PROPOSAL","scripts":{"dev":"vite","test":"vitest run"}})");
    auto before = tree_of(m_project);
    auto refused = run_task(run_discovery_start(m_app, m_state, discovery("discover-destructive"), DiscoveryPurpose::Checks));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The provider proposed a destructive command, so Tavrin Zedi discarded it.");
    EXPECT_TRUE(wait_all_gone());
    EXPECT_EQ(tree_of(m_project), before);
}

TEST_F(DiscoveryRealPeerTest, a_cancel_ends_a_running_discovery)
{
    tavrin_test::write_file(m_project / "package.json", R"({"name":"web","description":"SLOW_DISCOVERY","scripts":{"test":"vitest run"}})");
    auto running = asio::co_spawn(AsyncRuntime::shared().executor(),
        run_discovery_start(m_app, m_state, discovery("discover-slow"), DiscoveryPurpose::Checks), asio::use_future);
    for (int i = 0; i < 1500 && message_requests().size() < 2; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(message_requests().size(), 2u);
    auto cancelled = run_task(cancel_helper_request(m_state, "discover-slow"));
    EXPECT_TRUE(cancelled) << cancelled.error();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    auto found = running.get();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Run command discovery was cancelled.");
    EXPECT_TRUE(wait_all_gone());
}

}
}
