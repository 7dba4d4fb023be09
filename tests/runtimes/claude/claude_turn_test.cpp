#include "runtimes/claude/claude_turn.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <gtest/gtest.h>

#include "fake_claude_fixture.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

std::shared_ptr<ClaudeTurn> bare_turn(bool track_background = false)
{
    auto turn = std::make_shared<ClaudeTurn>("turn", std::nullopt, nullptr, std::nullopt, std::nullopt, 2000ms);
    turn->progress.track_background_agents = track_background;
    return turn;
}

json lifecycle(const char* uuid, const char* state)
{
    return { { "type", "command_lifecycle" }, { "command_uuid", uuid }, { "state", state } };
}

TEST(ClaudeTurnProgress, command_lifecycle_settles_steers_and_send_now_requests)
{
    auto turn = bare_turn();
    turn->progress.steering_commands = { { "a", false }, { "b", false } };
    turn->progress.send_now_requests = { "a", "b", "x" };

    turn->observe_progress(lifecycle("x", "started")); // not a steer: only the request goes
    EXPECT_EQ(turn->progress.steering_commands.size(), 2u);
    EXPECT_FALSE(turn->progress.send_now_requests.contains("x"));
    turn->observe_progress(lifecycle("a", "queued")); // changes nothing
    EXPECT_TRUE(turn->progress.send_now_requests.contains("a"));
    turn->observe_progress(lifecycle("a", "started"));
    EXPECT_TRUE(turn->progress.steering_commands.at("a"));
    EXPECT_FALSE(turn->progress.send_now_requests.contains("a"));
    for (const char* state : { "completed", "cancelled", "discarded", "refused" }) {
        turn->progress.steering_commands["b"] = false;
        turn->progress.send_now_requests.insert("b");
        turn->observe_progress(lifecycle("b", state));
        EXPECT_FALSE(turn->progress.steering_commands.contains("b")) << state;
        EXPECT_FALSE(turn->progress.send_now_requests.contains("b")) << state;
    }
    turn->observe_progress(json { { "type", "command_lifecycle" }, { "command_uuid", 5 }, { "state", "completed" } });
    turn->observe_progress(json::array());
}

TEST(ClaudeTurnProgress, init_announces_send_now_and_background_changes_are_timed_once)
{
    auto turn = bare_turn(true);
    turn->observe_progress(json { { "type", "system" }, { "subtype", "init" }, { "capabilities", { "x", "interrupt_send_now_v1" } } });
    EXPECT_TRUE(turn->progress.interrupt_send_now);
    turn->observe_progress(json { { "type", "system" }, { "subtype", "init" }, { "capabilities", "interrupt_send_now_v1" } });
    EXPECT_FALSE(turn->progress.interrupt_send_now);

    json running = { { "type", "system" }, { "subtype", "background_tasks_changed" },
        { "tasks", { { { "task_type", "local_agent" }, { "status", "running" } } } } };
    turn->observe_progress(running);
    EXPECT_EQ(turn->progress.running_background_agents, 1u);
    auto changed = turn->progress.last_background_change_at;
    ASSERT_TRUE(changed);
    turn->observe_progress(running); // same count: the time stays
    EXPECT_EQ(turn->progress.last_background_change_at, changed);

    auto untracked = bare_turn(false);
    untracked->progress.running_background_agents = 2;
    untracked->observe_progress(running);
    EXPECT_EQ(untracked->progress.running_background_agents, 0u);
    EXPECT_TRUE(untracked->progress.last_background_change_at);
}

TEST(ClaudeTurnProgress, only_live_foreground_local_agents_count_as_running)
{
    json tasks = json::array({
        { { "task_type", "local_agent" } }, // no status: running
        { { "task_type", "local_agent" }, { "status", 3 } }, // not a text: running
        { { "task_type", "local_agent" }, { "status", "running" } },
        { { "task_type", "local_agent" }, { "status", "completed" } },
        { { "task_type", "local_agent" }, { "status", "killed" } },
        { { "task_type", "local_agent" }, { "awaited", true } },
        { { "task_type", "local_agent" }, { "ambient", true } },
        { { "task_type", "local_agent" }, { "ambient", "true" } }, // only the boolean counts
        { { "task_type", "remote_agent" } },
        "local_agent",
    });
    EXPECT_EQ(count_running_background_agents(tasks), 4u);
    EXPECT_EQ(count_running_background_agents(json::object()), 0u);
}

struct ContextCase {
    const char* name;
    json response;
    std::variant<json, std::string> reply;
};

TEST(ClaudeTurnContext, the_pending_request_gets_its_summary_or_the_reason)
{
    json summary = { { "categories", json::array() }, { "totalTokens", 12 } };
    json negative = { { "categories", json::array() }, { "totalTokens", -1 } };
    json over = { { "categories", json::array() }, { "totalTokens", 0 }, { "pad", std::string(262'144 - 41, 'x') } };
    ASSERT_EQ(over.dump().size(), 262'145u);
    const std::string unavailable = "Claude Zedi returned an unavailable context summary.";
    const std::vector<ContextCase> cases = {
        { "valid", { { "subtype", "success" }, { "response", summary } }, summary },
        { "negative", { { "subtype", "success" }, { "response", negative } }, unavailable },
        { "one byte too large", { { "subtype", "success" }, { "response", over } }, unavailable },
        { "missing", { { "subtype", "success" } }, unavailable },
        { "error", { { "subtype", "error" } }, std::string("This Claude Zedi version could not provide a context summary.") },
    };
    for (const auto& test : cases) {
        auto turn = bare_turn();
        auto channel = std::make_shared<PendingContextRequest::Channel>(AsyncRuntime::shared().executor(), 1);
        turn->set_context_request({ "ctx-1", channel });
        json other = { { "type", "control_response" }, { "response", { { "request_id", "ctx-2" }, { "subtype", "success" } } } };
        EXPECT_FALSE(turn->accept_context_response(other)) << test.name;
        json event = { { "type", "control_response" }, { "response", test.response } };
        event["response"]["request_id"] = "ctx-1";
        EXPECT_TRUE(turn->accept_context_response(event)) << test.name;
        EXPECT_FALSE(turn->accept_context_response(event)) << test.name; // consumed once
        std::optional<PendingContextRequest::Reply> got;
        channel->try_receive([&](boost::system::error_code, PendingContextRequest::Reply reply) { got = std::move(reply); });
        ASSERT_TRUE(got) << test.name;
        EXPECT_EQ(*got, test.reply) << test.name;
    }

    auto turn = bare_turn();
    auto channel = std::make_shared<PendingContextRequest::Channel>(AsyncRuntime::shared().executor(), 1);
    turn->set_context_request({ "ctx-1", channel });
    turn->finish_context_request();
    EXPECT_FALSE(channel->is_open());
}

TEST(ClaudeTurnInput, writes_whole_lines_and_refuses_after_a_cut_off)
{
    tavrin_test::TempDir folder;
    auto result = run_task([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        std::vector<json> scenario = { { { "await", "user" } }, { { "print", { { "type", "got" } } } }, { { "ignore_eof", true } } };
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario);
        json one = { { "type", "user" }, { "n", 1 } };
        auto first = co_await fake.turn->write_input(one);
        EXPECT_TRUE(first);
        auto got = co_await fake.reader->next_line(std::nullopt);
        EXPECT_EQ(got.text, R"({"type":"got"})");
        auto stopped = co_await fake.turn->cut_off();
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
        EXPECT_FALSE(fake.turn->cutoff_unconfirmed.load());
        json two = { { "n", 2 } };
        auto after = co_await fake.turn->write_input(two);
        // An input already closed by the turn's end answers "finishing".
        auto closing = bare_turn();
        auto finishing = co_await closing->write_input(two);
        auto logged = fake.logged("stdin");
        EXPECT_EQ(logged, std::vector<json> { one.dump() });
        co_return std::pair { after ? "" : after.error(), finishing ? "" : finishing.error() };
    }());
    EXPECT_EQ(result.first, "This Claude turn is no longer running");
    EXPECT_EQ(result.second, "This Claude turn is finishing");
}

TEST(ClaudeTurnCutOff, stops_the_whole_group_and_a_second_cut_off_sends_nothing)
{
    tavrin_test::TempDir folder;
    run_task([&]() -> asio::awaitable<void> {
        // The fake leaves a child in its group that keeps the output open.
        std::vector<json> scenario = { { { "fork_holding_stdout_ms", 30000 } }, { { "print", { { "type", "ready" } } } },
            { { "ignore_eof", true } } };
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario);
        auto ready = co_await fake.reader->next_line(std::nullopt);
        EXPECT_EQ(ready.text, R"({"type":"ready"})");
        auto pid = *fake.turn->pid;
        auto stopped = co_await fake.turn->cut_off();
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
        EXPECT_FALSE(tavrin_test::process_alive(static_cast<int>(pid)));
        // The grandchild died with the group: the output ends at once.
        auto limit = std::chrono::steady_clock::now() + 5s;
        auto end = co_await fake.reader->next_line(limit);
        EXPECT_EQ(end.kind, RuntimeLine::Kind::Ended);

        auto again = co_await fake.turn->cut_off();
        EXPECT_TRUE(again);
        EXPECT_FALSE(fake.turn->cutoff_error());
        EXPECT_FALSE(fake.turn->running->load());
    }());
}

TEST(ClaudeTurnCutOff, a_process_that_already_exited_is_confirmed_without_a_signal)
{
    tavrin_test::TempDir folder;
    run_task([&]() -> asio::awaitable<void> {
        std::vector<json> scenario = { { { "exit", 3 } } };
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario);
        auto end = co_await fake.reader->next_line(std::nullopt);
        EXPECT_EQ(end.kind, RuntimeLine::Kind::Ended);
        auto process = co_await fake.turn->child->lock();
        auto status = co_await process->wait();
        EXPECT_EQ(status->value, 3);
        process.unlock();
        auto stopped = co_await fake.turn->cut_off();
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(fake.turn->cutoff_unconfirmed.load());
    }());
}

TEST(ClaudeTurnRegistry, a_reader_removes_only_its_own_turn)
{
    ClaudeTurnRegistry turns;
    auto older = bare_turn();
    auto newer = bare_turn();
    run_task([&]() -> asio::awaitable<void> {
        {
            auto registry = co_await turns.lock();
            (*registry)["thread"] = newer;
        }
        std::string thread = "thread";
        co_await take_claude_turn(turns, thread, older);
        {
            auto registry = co_await turns.lock();
            EXPECT_EQ(registry->at("thread"), newer);
        }
        co_await take_claude_turn(turns, thread, newer);
        auto registry = co_await turns.lock();
        EXPECT_TRUE(registry->empty());
    }());
}

}
}
