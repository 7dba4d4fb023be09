/*
 * Checks a one-shot result that a setter hands to waiting coroutines. Receivers are copied into
 * spawned tasks, and every wait carries its own limit, so it ends with the value, a time-out or
 * the news that the setter went away. A value once set stays, whatever the setter does later.
 * Futures bring the answers back to the test thread, which blocks on them and so fixes the order
 * of the checks.
 */
#include "base/shared_outcome.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async_runtime.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavrin_test::run_task;
using Outcome = SharedOutcome<std::string>;

asio::awaitable<void> nap(std::chrono::steady_clock::duration length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(SharedOutcome, a_waiter_that_times_out_leaves_the_others_and_the_producer_alone)
{
    AsyncRuntime runtime(4, 1);
    auto [outcome, setter] = Outcome::make();
    auto wait = [](Outcome receiver, std::chrono::steady_clock::duration limit)
        -> asio::awaitable<std::expected<std::string, OutcomeMissing>> {
        auto result = co_await receiver.wait_for(limit);
        co_return result;
    };
    auto impatient = asio::co_spawn(runtime.executor(), wait(outcome, 10ms), asio::use_future);
    std::vector<std::future<std::expected<std::string, OutcomeMissing>>> patient;
    for (int i = 0; i < 16; ++i)
        patient.push_back(asio::co_spawn(runtime.executor(), wait(outcome, 60s), asio::use_future));

    // Blocks until the short limit has run out, so the checks below see the state after a
    // time-out: the outcome must still be pending and must still take a value.
    EXPECT_EQ(impatient.get(), std::unexpected(OutcomeMissing::timed_out));
    EXPECT_TRUE(outcome.pending());
    EXPECT_TRUE(setter.set("key"));
    for (auto& waiter : patient)
        EXPECT_EQ(waiter.get(), "key");
    EXPECT_EQ(outcome.peek(), "key");
}

// Limits share one deadline queue: a short limit set after long ones still runs out on time,
// also after thousands of earlier waits have ended and left their entries behind.
TEST(SharedOutcome, short_limits_set_after_long_ones_and_after_many_finished_waits_run_out_on_time)
{
    AsyncRuntime runtime(4, 1);
    auto wait = [](Outcome receiver, std::chrono::steady_clock::duration limit)
        -> asio::awaitable<std::expected<std::string, OutcomeMissing>> {
        auto result = co_await receiver.wait_for(limit);
        co_return result;
    };
    // The waiter may reach its wait before or after the value is set, and either way must answer
    // "early" long before its ten minutes. A fresh pair is needed per round because an outcome
    // takes one value.
    for (int round = 0; round < 3000; ++round) {
        auto [done, finish] = Outcome::make();
        auto waiting = asio::co_spawn(runtime.executor(), wait(done, 10min), asio::use_future);
        finish.set("early");
        ASSERT_EQ(waiting.get(), "early");
    }

    auto [outcome, setter] = Outcome::make();
    auto patient = asio::co_spawn(runtime.executor(), wait(outcome, 10min), asio::use_future);
    // These two are spawned with falling limits, 40 ms and then 10 ms, behind a wait of ten
    // minutes, so a new deadline can belong in front of those already queued.
    auto later = asio::co_spawn(runtime.executor(), wait(outcome, 40ms), asio::use_future);
    auto sooner = asio::co_spawn(runtime.executor(), wait(outcome, 10ms), asio::use_future);
    EXPECT_EQ(sooner.get(), std::unexpected(OutcomeMissing::timed_out));
    EXPECT_EQ(later.get(), std::unexpected(OutcomeMissing::timed_out));
    // Polls without blocking: the two time-outs must not have ended the long wait.
    EXPECT_EQ(patient.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(setter.set("key"));
    EXPECT_EQ(patient.get(), "key");
}

TEST(SharedOutcome, settles_once_and_a_dropped_setter_closes_or_keeps_the_value)
{
    run_task([]() -> asio::awaitable<void> {
        {
            auto [outcome, setter] = Outcome::make();
            EXPECT_TRUE(setter.set("first"));
            EXPECT_FALSE(setter.set("second"));
            setter.close();
            auto result = co_await outcome.wait_for(0ms);
            EXPECT_EQ(result, "first") << "a value once set survives the setter";
        }
        {
            auto [outcome, setter] = Outcome::make();
            {
                // Moving the setter into this scope destroys it at the closing brace; the
                // moved-from object lives on outside and must not keep the outcome pending.
                auto dropped = std::move(setter);
            }
            EXPECT_FALSE(outcome.pending());
            auto result = co_await outcome.wait_for(60s);
            EXPECT_EQ(result, std::unexpected(OutcomeMissing::closed));
        }
    }());
}

TEST(SharedOutcome, a_setter_dropped_while_tasks_wait_wakes_them_as_closed)
{
    run_task([]() -> asio::awaitable<void> {
        auto [outcome, setter] = Outcome::make();
        auto executor = co_await asio::this_coro::executor;
        // The producer ends without a value; its setter goes with it.
        auto drop = []([[maybe_unused]] OutcomeSetter<std::string> owned) -> asio::awaitable<void> {
            co_await nap(20ms);
        };
        // The coroutine frame owns the setter, and its 20 ms nap gives the wait below time to
        // begin, so the closing has to wake a waiter that is already suspended.
        asio::co_spawn(executor, drop(std::move(setter)), asio::detached);
        auto result = co_await outcome.wait_for(60s);
        EXPECT_EQ(result, std::unexpected(OutcomeMissing::closed));
    }());
}

// Waiters whose limits run out around the moment the value arrives, on several threads: each
// answers the value or a time-out, none hangs, and every wait begun after the value was set
// gets it.
TEST(SharedOutcome, racing_deadlines_and_the_value_answer_every_waiter)
{
    AsyncRuntime runtime(4, 1);
    for (int round = 0; round < 20; ++round) {
        auto [outcome, setter] = Outcome::make();
        std::atomic<int> answered = 0;
        auto wait = [&answered](Outcome receiver, std::chrono::microseconds limit) -> asio::awaitable<bool> {
            auto result = co_await receiver.wait_for(limit);
            ++answered;
            if (!result)
                EXPECT_EQ(result.error(), OutcomeMissing::timed_out);
            else
                EXPECT_EQ(*result, "value");
            co_return result.has_value();
        };
        std::vector<std::future<bool>> waiters;
        // Limits run from 0 to 63 * 15 = 945 µs, while the sleep below grows by 25 µs a round up
        // to 19 * 25 = 475 µs, so the value is aimed at a different point among the deadlines as
        // the rounds go on.
        for (int i = 0; i < 64; ++i)
            waiters.push_back(
                asio::co_spawn(runtime.executor(), wait(outcome, std::chrono::microseconds(i * 15)), asio::use_future));
        std::this_thread::sleep_for(std::chrono::microseconds(round * 25));
        setter.set("value");
        auto late = asio::co_spawn(runtime.executor(), wait(outcome, 0us), asio::use_future);
        for (auto& waiter : waiters)
            waiter.get();
        EXPECT_TRUE(late.get());
        // The counter rises before a task returns, so once the futures are ready it holds the 64
        // racing waiters plus the late one.
        EXPECT_EQ(answered, 65);
    }
}

}
}
