/*
 * Checks that AsyncMutex has a single permit, through immediate, timed and untimed locking. A
 * successful attempt yields a guard, and giving that guard up puts the permit back for the next
 * taker. The first two tests drive one coroutine with run_task; the last sets ten coroutines
 * racing on an AsyncRuntime and counts how many are inside at once. The coroutines use EXPECT
 * rather than ASSERT, because a fatal assertion expands to a plain return, which a coroutine may
 * not contain.
 */
#include "base/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

TEST(AsyncMutexTimedLock, times_out_while_held_and_leaves_the_mutex_working)
{
    run_task([]() -> asio::awaitable<void> {
        AsyncMutex mutex;
        auto held = mutex.try_lock();
        EXPECT_TRUE(held);
        // The permit is still with `held`, so this wait can end only by its 20ms running out.
        auto late = co_await mutex.try_lock_for(20ms);
        EXPECT_FALSE(late);
        // The abandoned wait must not take the permit that the release puts back.
        held->unlock();
        auto next = mutex.try_lock();
        EXPECT_TRUE(next);
        EXPECT_FALSE(mutex.try_lock());
        next->unlock();
        auto waited = co_await mutex.try_lock_for(0ms);
        EXPECT_TRUE(waited) << "a free mutex is taken even with no time to wait";
    }());
}

TEST(AsyncMutexTimedLock, gets_the_mutex_when_it_is_released_within_the_limit)
{
    run_task([]() -> asio::awaitable<void> {
        AsyncMutex mutex;
        auto held = mutex.try_lock();
        EXPECT_TRUE(held);
        auto executor = co_await asio::this_coro::executor;
        // The holder lets go a little later, from another task.
        auto release = [](AsyncMutex::Guard guard, asio::any_io_executor on) -> asio::awaitable<void> {
            asio::steady_timer timer(on, 20ms);
            co_await timer.async_wait(asio::use_awaitable);
            guard.unlock();
        };
        // The guard moves into the coroutine's by-value parameter, so it stays alive in that frame
        // until the unlock. The lambda captures nothing, so the frame does not depend on the
        // lambda object.
        asio::co_spawn(executor, release(std::move(*held), executor), asio::detached);
        auto got = co_await mutex.try_lock_for(60s);
        EXPECT_TRUE(got && got->owns_lock());
        EXPECT_FALSE(mutex.try_lock());
    }());
}

// Timed waiters whose limits run out while the permit moves, against plain lockers: the
// permit is never held twice and never lost.
TEST(AsyncMutexTimedLock, racing_timed_waiters_keep_exactly_one_permit)
{
    // Declared before the mutex, so it is destroyed after it; the mutex is built on its executor.
    AsyncRuntime runtime(4, 1);
    AsyncMutex mutex(runtime.executor());
    std::atomic<int> holders = 0;
    std::atomic<int> most = 0;
    std::atomic<int> timed_wins = 0;

    auto hold = [&]() -> asio::awaitable<void> {
        int now = ++holders;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once the stored maximum is at least
        // `now`. With now 2 and seen 1 it stores 2; if another task stored 3 first, seen becomes 3
        // and nothing is written.
        while (now > seen && !most.compare_exchange_weak(seen, now)) { }
        auto executor = co_await asio::this_coro::executor;
        // Gives up the thread while still counted as a holder, so a second holder would have a
        // chance to show.
        co_await asio::post(executor, asio::use_awaitable);
        --holders;
    };
    auto timed = [&](int seed) -> asio::awaitable<void> {
        for (int round = 0; round < 300; ++round) {
            // Limits run from 0 to 149 microseconds: seed 3 in round 10 gives (111 + 110) % 150 =
            // 71.
            auto limit = std::chrono::microseconds((seed * 37 + round * 11) % 150);
            auto guard = co_await mutex.try_lock_for(limit);
            if (guard) {
                ++timed_wins;
                co_await hold();
            }
        }
    };
    auto plain = [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 300; ++round) {
            auto guard = co_await mutex.lock();
            co_await hold();
        }
    };

    std::vector<std::future<void>> tasks;
    for (int seed = 0; seed < 8; ++seed)
        tasks.push_back(asio::co_spawn(runtime.executor(), timed(seed), asio::use_future));
    for (int i = 0; i < 2; ++i)
        tasks.push_back(asio::co_spawn(runtime.executor(), plain(), asio::use_future));
    // The tasks use this function's locals by reference, so they must finish before it goes on;
    // get() also rethrows what a task threw.
    for (auto& task : tasks)
        task.get();

    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(timed_wins.load(), 0);
    auto last = mutex.try_lock();
    EXPECT_TRUE(last);
    EXPECT_FALSE(mutex.try_lock());
    last.reset();
    runtime.shutdown();
}

}
}
