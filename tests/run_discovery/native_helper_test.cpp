#include <chrono>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "base/process/process_tree.hpp"
#include "run_discovery/native_helper.hpp"
#include "support/async_support.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::run_discovery;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tavrin_test::run_task;

namespace {

process::Command shell(std::string script)
{
    process::Command command("/bin/sh", { "-c", std::move(script) });
    command.standard_input = process::Stdio::Null;
    return command;
}

/// Runs `script`, waits for its exit, then collects its standard output within `limit`.
asio::awaitable<std::expected<ReaderOutput, std::string>> collect_after_exit(std::string script, std::chrono::milliseconds limit)
{
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(shell(std::move(script)), executor);
    if (!child)
        co_return std::unexpected(child.error());
    auto output = ReaderTask::raw_output(std::move(*child->take_stdout()), executor);
    auto waiting = child->wait();
    co_await std::move(waiting);
    auto collecting = output.collect("output", std::chrono::steady_clock::now() + limit);
    auto collected = co_await std::move(collecting);
    (void)kill_process_tree(child->spawned_id());
    co_return collected;
}

/// Starts `script`, stops it as a helper run does, and answers the stop and whether the child was reaped.
asio::awaitable<std::pair<std::expected<void, std::string>, bool>> stop_script(std::string script, bool record_start)
{
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(shell(std::move(script)), executor);
    if (!child)
        co_return std::pair { std::expected<void, std::string>(std::unexpected(child.error())), false };
    std::optional<HelperProcessRecord> identity;
    auto pid = static_cast<std::uint32_t>(*child->id());
    auto seen = process_identity(pid);
    identity = HelperProcessRecord { pid, record_start && seen ? seen->start_time : 0 };
    auto stopping = stop_native_child(identity, *child, 5s);
    auto stopped = co_await std::move(stopping);
    co_return std::pair { stopped, child->exit_status().has_value() };
}

}

TEST(HelperReaders, keep_the_first_262144_bytes_and_report_the_rest)
{
    struct Case {
        std::size_t bytes;
        bool exceeded;
    };
    for (auto [bytes, exceeded] : { Case { 0, false }, Case { 262'144, false }, Case { 262'145, true }, Case { 300'000, true } }) {
        auto collected = run_task(collect_after_exit("head -c " + std::to_string(bytes) + " /dev/zero", 5s));
        ASSERT_TRUE(collected) << collected.error();
        EXPECT_EQ(collected->text.size(), std::min<std::size_t>(bytes, reader_keep_limit)) << bytes;
        EXPECT_EQ(collected->limit_exceeded, exceeded) << bytes;
    }
}

TEST(HelperReaders, an_output_held_open_by_a_grandchild_does_not_close_in_time)
{
    auto collected = run_task(collect_after_exit("sleep 30 & echo answer", 300ms));
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error(), "Run command discovery output did not close.");
}

TEST(HelperStop, kills_and_reaps_a_running_child_with_or_without_its_start_time)
{
    for (bool record_start : { true, false }) {
        auto [stopped, reaped] = run_task(stop_script("sleep 30", record_start));
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
        EXPECT_TRUE(reaped) << record_start;
    }
}

TEST(HelperStop, a_child_that_already_exited_is_reaped_at_once)
{
    auto [stopped, reaped] = run_task(stop_script("exit 3", true));
    EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
    EXPECT_TRUE(reaped);
}

TEST(HelperInput, claude_gets_one_compact_user_message_with_sorted_keys)
{
    EXPECT_EQ(claude_helper_input("Name \"this\"\nplease"),
        R"({"message":{"content":[{"text":"Name \"this\"\nplease","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"
        "\n");
}
