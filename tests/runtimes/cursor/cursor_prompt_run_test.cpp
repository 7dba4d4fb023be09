#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async_runtime.hpp"
#include "runtimes/cursor/cursor_prompt_run.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_prompt_run_test {

using namespace std::chrono_literals;

CursorPromptResult primary_result(int n)
{
    return { nlohmann::json { { "n", n } }, false };
}

/// Waits for the ticket's turn on the runtime; the future holds its outcome.
std::future<std::expected<void, std::string>> wait_turn(const std::shared_ptr<CursorPromptGate>& gate, std::uint64_t sequence)
{
    return boost::asio::co_spawn(AsyncRuntime::shared().executor(), gate->wait_turn(sequence), boost::asio::use_future);
}

TEST(CursorPromptRunTest, tickets_count_from_zero_and_steering_needs_a_started_open_run)
{
    CursorPromptRun run;
    auto early = run.admit_steer();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Cursor session is still starting");

    auto primary = run.admit_primary();
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->sequence(), 0u);
    EXPECT_FALSE(run.admit_primary());
    auto first = run.admit_steer();
    auto second = run.admit_steer();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sequence(), 1u);
    EXPECT_EQ(second->sequence(), 2u);
    EXPECT_EQ(run.outstanding(), 3u);
}

TEST(CursorPromptRunTest, releases_out_of_order_move_the_write_turn_only_over_consecutive_tickets)
{
    CursorPromptRun run;
    auto zero = run.admit_primary();
    auto one = run.admit_steer();
    auto two = run.admit_steer();
    ASSERT_TRUE(zero && one && two);
    auto gate = run.gate();

    // Ticket 2 is ready first: it waits.
    auto third_writer = wait_turn(gate, 2);
    EXPECT_EQ(third_writer.wait_for(50ms), std::future_status::timeout);

    one->release();
    EXPECT_EQ(gate->next_to_write(), 0u);
    EXPECT_EQ(gate->finished(), std::set<std::uint64_t> { 1 });
    EXPECT_EQ(third_writer.wait_for(50ms), std::future_status::timeout);

    zero->release();
    EXPECT_EQ(gate->next_to_write(), 2u);
    EXPECT_TRUE(gate->finished().empty());
    ASSERT_EQ(third_writer.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(third_writer.get());
    // A second release of the same ticket changes nothing.
    one->release();
    EXPECT_EQ(gate->next_to_write(), 2u);
}

TEST(CursorPromptRunTest, three_prompts_settled_as_two_zero_one_hand_out_all_results_once)
{
    CursorPromptRun run;
    ASSERT_TRUE(run.admit_primary());
    ASSERT_TRUE(run.admit_steer());
    ASSERT_TRUE(run.admit_steer());

    EXPECT_FALSE(run.settle(CursorPromptResult { std::unexpected(std::string("two failed")), true }));
    EXPECT_FALSE(run.settle(primary_result(0)));
    auto results = run.settle(CursorPromptResult { nlohmann::json { { "n", 1 } }, true });
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0].outcome.error(), "two failed");
    EXPECT_EQ((*results)[1].outcome.value()["n"], 0);
    EXPECT_EQ((*results)[2].outcome.value()["n"], 1);
    EXPECT_TRUE(run.closed());

    auto late = run.admit_steer();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Cursor already finished this turn");
    EXPECT_FALSE(run.settle(std::nullopt));
}

TEST(CursorPromptRunTest, an_abandoned_last_prompt_still_hands_out_the_results_so_far)
{
    CursorPromptRun run;
    ASSERT_TRUE(run.admit_primary());
    ASSERT_TRUE(run.admit_steer());
    EXPECT_FALSE(run.settle(primary_result(7)));
    auto results = run.settle(std::nullopt);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].outcome.value()["n"], 7);
}

TEST(CursorPromptRunTest, closing_a_new_run_admits_nothing_and_wakes_every_waiting_writer)
{
    CursorPromptRun fresh;
    EXPECT_FALSE(fresh.close());
    EXPECT_FALSE(fresh.admit_primary());
    EXPECT_EQ(fresh.admit_steer().error(), "Cursor session is still starting");

    CursorPromptRun run;
    auto zero = run.admit_primary();
    auto one = run.admit_steer();
    auto two = run.admit_steer();
    auto second = wait_turn(run.gate(), 1);
    auto third = wait_turn(run.gate(), 2);
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(run.close());
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get().error(), "This Cursor turn is no longer running");
    EXPECT_EQ(third.get().error(), "This Cursor turn is no longer running");
    // A closed gate refuses at once, even the ticket whose turn it is.
    EXPECT_EQ(wait_turn(run.gate(), 0).get().error(), "This Cursor turn is no longer running");
    EXPECT_EQ(run.admit_steer().error(), "Cursor already finished this turn");
}

TEST(CursorPromptRunTest, many_writers_in_any_start_order_pass_the_gate_in_ticket_order)
{
    CursorPromptRun run;
    std::vector<CursorPromptInputTicket> tickets;
    tickets.push_back(*run.admit_primary());
    for (int i = 0; i < 15; ++i)
        tickets.push_back(*run.admit_steer());
    std::mutex mutex;
    std::vector<std::uint64_t> order;
    std::vector<std::future<void>> writers;
    // Started last first; each writes (records) and then releases its ticket.
    for (auto at = tickets.rbegin(); at != tickets.rend(); ++at) {
        auto writer = [](CursorPromptInputTicket ticket, std::mutex* guard, std::vector<std::uint64_t>* seen) -> boost::asio::awaitable<void> {
            auto waiting = ticket.gate()->wait_turn(ticket.sequence());
            auto turn = co_await std::move(waiting);
            if (turn) {
                std::lock_guard lock(*guard);
                seen->push_back(ticket.sequence());
            }
            ticket.release();
        };
        writers.push_back(boost::asio::co_spawn(AsyncRuntime::shared().executor(), writer(std::move(*at), &mutex, &order), boost::asio::use_future));
    }
    for (auto& writer : writers)
        ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 0; i < 16; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
}

}
}
