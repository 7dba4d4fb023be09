#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process/process_tree.hpp"
#include "provider_auth/provider_locks.hpp"
#include "release_qa/uuid.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_turn_start.hpp"
#include "runtimes/claude/shutdown.hpp"
#include "claude_turn_fixture.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

json init_answer(json account = { { "subscriptionType", "max" }, { "tokenSource", "claude.ai" } })
{
    return tavrin_test::initialize_answer_step(std::move(account));
}

json print(json value)
{
    return tavrin_test::print_step(std::move(value));
}

/// A whole answered turn: init, a streamed delta, the final assistant message and the result.
std::vector<json> answered_turn(const std::string& text = "Done.")
{
    return {
        { { "await", "initialize" } },
        init_answer(),
        { { "await", "user" } },
        print({ { "type", "system" }, { "subtype", "init" }, { "claude_code_version", "2.1.328" } }),
        print({ { "type", "stream_event" }, { "event", { { "type", "content_block_delta" } } } }),
        print({ { "type", "assistant" },
            { "message",
                { { "id", "msg-1" }, { "stop_reason", "end_turn" },
                    { "content", json::array({ { { "type", "text" }, { "text", text } } }) } } } }),
        print({ { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", 1 }, { "result", text },
            { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } }),
    };
}

class ClaudeTurnStartTest : public tavrin_test::ClaudeTurnTest {
protected:
    std::expected<json, std::string> start(ClaudeTurnOptions turn)
    {
        return run_task(claude_turn_start(m_app, std::move(turn), m_events.sink()));
    }

    bool registered(const std::string& thread) const { return registered_turn(thread) != nullptr; }

    /// Waits (bounded) until the thread has no registered turn.
    bool wait_unregistered(const std::string& thread)
    {
        for (int i = 0; i < 1500 && registered(thread); ++i)
            std::this_thread::sleep_for(10ms);
        return !registered(thread);
    }

    tavrin_test::ClaudePageRecords m_events;
};

TEST_F(ClaudeTurnStartTest, a_turn_runs_from_the_start_to_its_final_result)
{
    play(answered_turn());
    auto started = start(options());
    ASSERT_TRUE(started) << started.error();
    auto turn_id = (*started)["turnId"].get<std::string>();
    EXPECT_TRUE(release_qa::parse_uuid(turn_id)) << turn_id;
    EXPECT_EQ(started->size(), 1u);

    auto result = m_events.wait_for("result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["result"], "Done.");
    // Claude Zedi's order, the initialize answer and the init event first.
    std::vector<std::string> types;
    for (const auto& message : m_events.all())
        types.push_back(message.value("type", ""));
    auto init = std::find(types.begin(), types.end(), "system");
    auto delta = std::find(types.begin(), types.end(), "stream_event");
    auto assistant = std::find(types.begin(), types.end(), "assistant");
    auto final = std::find(types.begin(), types.end(), "result");
    EXPECT_TRUE(init < delta && delta < assistant && assistant < final);
    EXPECT_EQ(std::count(types.begin(), types.end(), "result"), 1);

    EXPECT_TRUE(wait_unregistered("thread-1"));
    EXPECT_TRUE(use_lock_free());
    EXPECT_FALSE(claude()->start_registry->holds_any());
    auto receipt = claude()->receipts.get("thread-1", turn_id);
    ASSERT_TRUE(receipt);

    // The prompt reached Claude Zedi after the initialize request, once.
    auto input = logged("stdin");
    ASSERT_EQ(input.size(), 2u);
    EXPECT_EQ(json::parse(input[0].get<std::string>())["request"]["subtype"], "initialize");
    auto message = json::parse(input[1].get<std::string>());
    EXPECT_EQ(message["type"], "user");
    EXPECT_EQ(message["session_id"], "thread-1");
    // No inherited credential reaches a subscription turn.
    auto environment = logged("env");
    ASSERT_EQ(environment.size(), 1u);
    EXPECT_FALSE(environment[0].contains("ANTHROPIC_API_KEY"));
    EXPECT_EQ(environment[0]["CLAUDE_CODE_ENTRYPOINT"], "sdk-ts");
    EXPECT_EQ(logged("cwd").at(0), m_project.string());
}

TEST_F(ClaudeTurnStartTest, a_second_message_starts_a_new_turn_once_the_first_ended)
{
    play(answered_turn("One."));
    auto first = start(options());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(m_events.wait_for("result"));
    ASSERT_TRUE(wait_unregistered("thread-1"));

    play(answered_turn("Two."));
    auto second = start(options());
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE((*first)["turnId"], (*second)["turnId"]);
    for (int i = 0; i < 1500; ++i) {
        auto messages = m_events.all();
        if (std::count_if(messages.begin(), messages.end(), [](const json& m) { return m.value("type", "") == "result"; }) == 2)
            break;
        std::this_thread::sleep_for(10ms);
    }
    auto messages = m_events.all();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const json& m) { return m.value("result", "") == "Two."; }), 1);
}

TEST_F(ClaudeTurnStartTest, refusals_before_the_launch_carry_the_not_dispatched_marker)
{
    play(answered_turn());
    struct Case {
        const char* name;
        std::function<void(ClaudeTurnOptions&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "blank folder", [](ClaudeTurnOptions& o) { o.cwd = "   "; },
            "TAVRIN_NOT_DISPATCHED: Choose a valid project folder before starting this Claude thread." },
        { "folder is a file", [this](ClaudeTurnOptions& o) { o.cwd = m_account.string(); },
            "TAVRIN_NOT_DISPATCHED: Choose a valid project folder before starting this Claude thread." },
        { "option-like thread", [](ClaudeTurnOptions& o) { o.thread_id = "--resume"; },
            "TAVRIN_NOT_DISPATCHED: The thread identity is invalid." },
        { "option-like model", [](ClaudeTurnOptions& o) { o.model = "-m"; }, "TAVRIN_NOT_DISPATCHED: The model identity is invalid." },
        { "bridge file gone", [this](ClaudeTurnOptions& o) { o.child_agent_bridge_config = (m_root.path() / "gone.json").string(); },
            "TAVRIN_NOT_DISPATCHED: The sub-agent bridge configuration is no longer active." },
        { "bridge not registered",
            [this](ClaudeTurnOptions& o) {
                tavrin_test::write_file(m_root.path() / "mcp.json", "{}");
                o.child_agent_bridge_config = (m_root.path() / "mcp.json").string();
            },
            "TAVRIN_NOT_DISPATCHED: The sub-agent bridge configuration is no longer active." },
    };
    for (const auto& test : cases) {
        auto turn = options();
        test.change(turn);
        auto started = start(turn);
        ASSERT_FALSE(started) << test.name;
        EXPECT_EQ(started.error(), test.error) << test.name;
    }
    // Nothing was launched and nothing is held.
    EXPECT_TRUE(logged("argv").empty());
    EXPECT_FALSE(claude()->start_registry->holds_any());
    EXPECT_TRUE(use_lock_free());
}

TEST_F(ClaudeTurnStartTest, the_account_check_decides_before_anything_is_launched)
{
    play(answered_turn());
    std::filesystem::remove(m_account.string() + ".signed-in");
    auto started = start(options());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "TAVRIN_NOT_DISPATCHED: Sign in to Claude Zedi before sending a message.");
    EXPECT_TRUE(logged("argv").empty());

    // Signed in: the check approves and the turn runs.
    tavrin_test::write_file(m_account.string() + ".signed-in", "");
    auto again = start(options());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(claude()->auth.verified.load());
}

TEST_F(ClaudeTurnStartTest, api_key_billing_launches_with_exactly_the_saved_key)
{
    set_billing("\"apiKey\"");
    save_anthropic_key("sk-ant-api03-saved");
    m_env.set("ANTHROPIC_API_KEY", "sk-ant-api03-inherited");
    invalidate_claude_auth(m_app);
    auto steps = answered_turn();
    steps[1] = init_answer({ { "apiKeySource", "ANTHROPIC_API_KEY" }, { "tokenSource", "none" } });
    play(steps);
    auto started = start(options());
    ASSERT_TRUE(started) << started.error();
    auto environment = logged("env");
    ASSERT_EQ(environment.size(), 1u);
    EXPECT_EQ(environment[0]["ANTHROPIC_API_KEY"], "sk-ant-api03-saved");
}

TEST_F(ClaudeTurnStartTest, claude_zedi_refusing_its_options_is_reported_as_not_sent)
{
    play({ { { "stderr", "error: unknown option '--system-prompt-snapshot'" } }, { { "exit", 1 } } });
    auto started = start(options());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("TAVRIN_NOT_DISPATCHED: ")) << started.error();
    EXPECT_TRUE(started.error().ends_with(" Your message was not sent.")) << started.error();
    EXPECT_FALSE(registered("thread-1"));
    EXPECT_FALSE(claude()->start_registry->holds_any());
    EXPECT_TRUE(use_lock_free());
    std::lock_guard lock(claude()->exit_processes.mutex);
    EXPECT_TRUE(claude()->exit_processes.by_turn.empty());
}

TEST_F(ClaudeTurnStartTest, a_running_turn_keeps_its_thread_until_it_ends)
{
    play({ { { "await", "initialize" } }, init_answer(), { { "await", "user" } }, { { "sleep_ms", 30000 } } });
    auto first = start(options());
    ASSERT_TRUE(first) << first.error();
    auto second = start(options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "TAVRIN_NOT_DISPATCHED: Claude is already working in this thread");
    // Another thread is free.
    auto other = start(options("thread-2"));
    EXPECT_TRUE(other) << other.error();
}

TEST_F(ClaudeTurnStartTest, a_start_stopped_during_its_checks_never_launches)
{
    play(answered_turn());
    claude()->auth.verified.store(false);
    tavrin_test::write_file(m_account.string() + ".auth-status-sleep", "1");
    auto outcome = std::async(std::launch::async, [&] { return start(options()); });
    std::shared_ptr<NativeStartEntry> cancelled;
    for (int i = 0; i < 500 && !cancelled; ++i) {
        auto found = claude()->start_registry->cancel("thread-1", std::nullopt, std::nullopt);
        if (found && *found)
            cancelled = *found;
        else
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(cancelled);
    auto started = outcome.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "TAVRIN_NOT_DISPATCHED: The provider start was stopped before model dispatch.");
    EXPECT_TRUE(logged("argv").empty());
    EXPECT_FALSE(claude()->start_registry->holds_any());
}

TEST_F(ClaudeTurnStartTest, the_exit_stops_every_running_turn)
{
    play({ { { "await", "initialize" } }, init_answer(), { { "await", "user" } }, { { "ignore_eof", true } }, { { "sleep_ms", 60000 } } });
    std::vector<std::uint32_t> pids;
    for (const char* thread : { "a", "b", "c" }) {
        auto started = start(options(thread));
        ASSERT_TRUE(started) << started.error();
    }
    {
        std::lock_guard lock(claude()->exit_processes.mutex);
        for (const auto& [turn, process] : claude()->exit_processes.by_turn)
            pids.push_back(process.pid);
    }
    ASSERT_EQ(pids.size(), 3u);
    auto report = run_task(shut_down_claude(claude()));
    EXPECT_EQ(report.turns, 3u);
    EXPECT_EQ(report.confirmed, 3u);
    for (auto pid : pids)
        EXPECT_FALSE(process_identity(pid)) << pid;
    EXPECT_FALSE(registered("a"));
}

}
}
