/*
 * Checks AsyncRwLock: readers share it, a writer has it alone, and a waiting writer holds back
 * readers that come later. Guards carry the holds, and moving one into a spawned coroutine lets
 * another task decide when the lock is released. Most waits go through pause(), which suspends the
 * coroutine and leaves its thread free for the others. The last test counts readers and writers
 * inside the lock from several threads and then checks that nothing is still held.
 */
#include "base/async_rw_lock.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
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

asio::awaitable<void> pause(std::chrono::steady_clock::duration length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncRwLock, readers_share_and_a_writer_excludes_them)
{
    AsyncRwLock lock;
    auto first = lock.try_read();
    auto second = lock.try_read();
    // Both guards are dereferenced below, so a failed attempt has to end the test here. The
    // coroutine tests use EXPECT because ASSERT contains a return that a coroutine may not have.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(lock.readers(), 2u);
    EXPECT_FALSE(lock.try_write());
    first->unlock();
    second->unlock();
    auto writer = lock.try_write();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    writer->unlock();
    EXPECT_TRUE(lock.try_read());
}

TEST(AsyncRwLock, a_waiting_writer_refuses_new_readers_and_gets_the_lock_when_the_old_ones_leave)
{
    run_task([]() -> asio::awaitable<void> {
        AsyncRwLock lock;
        auto reader = lock.try_read();
        EXPECT_TRUE(reader);
        // Lives outside the probe so that its result can be read after the probe ends. It starts
        // empty, yet the check below means something: the writer gets in only after `old` is
        // unlocked, and the probe stores its attempt before that.
        std::optional<AsyncRwLock::ReadGuard> refused;
        auto executor = co_await asio::this_coro::executor;
        // While the writer waits, a reader that arrives is refused; then the old reader leaves.
        auto probe = [&lock, &refused](AsyncRwLock::ReadGuard old) -> asio::awaitable<void> {
            // The probe may run before the writer has asked for the lock, so it polls; trying to
            // read too early would succeed and prove nothing.
            while (!lock.writer_present())
                co_await pause(1ms);
            refused = lock.try_read();
            old.unlock();
        };
        asio::co_spawn(executor, probe(std::move(*reader)), asio::detached);
        auto writer = co_await lock.write_for(60s);
        EXPECT_TRUE(writer && writer->owns_lock());
        EXPECT_FALSE(refused) << "a reader started while a writer was waiting";
        EXPECT_EQ(lock.readers(), 0u);
        EXPECT_FALSE(lock.try_read());
    }());
}

TEST(AsyncRwLock, a_writer_that_gives_up_leaves_the_lock_whole)
{
    run_task([]() -> asio::awaitable<void> {
        AsyncRwLock lock;
        auto reader = lock.try_read();
        EXPECT_TRUE(reader);
        // `reader` keeps its hold throughout, so the 20ms must run out.
        auto writer = co_await lock.write_for(20ms);
        EXPECT_FALSE(writer);
        EXPECT_FALSE(lock.writer_present()) << "the abandoned writer kept its place";
        // Readers are welcome again, and once they leave the lock is free for a writer.
        auto another = lock.try_read();
        EXPECT_TRUE(another);
        reader->unlock();
        another->unlock();
        // The guard is a temporary that is gone at the end of this statement, so the 0ms attempt
        // below meets a free lock.
        EXPECT_TRUE(lock.try_write());
        auto late = co_await lock.write_for(0ms);
        EXPECT_TRUE(late) << "a free lock is taken even with no time to wait";
    }());
}

TEST(AsyncRwLock, writers_are_served_in_arrival_order)
{
    run_task([]() -> asio::awaitable<void> {
        AsyncRwLock lock;
        auto held = lock.try_write();
        EXPECT_TRUE(held);
        auto executor = co_await asio::this_coro::executor;
        // A plain vector is enough: writers append while holding the write lock, and the test
        // reads it after `finished` has reached 3, which happens after the last append.
        std::vector<int> order;
        std::atomic<int> finished = 0;
        auto writer = [&](int number) -> asio::awaitable<void> {
            auto guard = co_await lock.write_for(60s);
            EXPECT_TRUE(guard);
            order.push_back(number);
            co_await pause(1ms);
            ++finished;
        };
        for (int number = 0; number < 3; ++number) {
            asio::co_spawn(executor, writer(number), asio::detached);
            // Let each writer queue before the next arrives.
            co_await pause(5ms);
        }
        // Until here the three writers could only queue, so the order recorded is the order in
        // which the lock was handed on.
        held->unlock();
        while (finished < 3)
            co_await pause(1ms);
        EXPECT_EQ(order, (std::vector<int> { 0, 1, 2 }));
    }());
}

TEST(AsyncRwLock, a_guard_moved_into_a_task_outlives_the_lock_object)
{
    AsyncRuntime runtime(2, 1);
    std::promise<void> released;
    {
        auto lock = std::make_unique<AsyncRwLock>();
        auto guard = lock->try_write();
        ASSERT_TRUE(guard);
        // The guard is taken by value and belongs to the task, while the promise is taken by
        // reference and must live until set_value().
        auto keep = [](AsyncRwLock::WriteGuard held, std::promise<void>& done) -> asio::awaitable<void> {
            co_await pause(20ms);
            held.unlock();
            done.set_value();
        };
        asio::co_spawn(runtime.executor(), keep(std::move(*guard), released), asio::detached);
        // Destroys the lock while the task still has the write guard; the 20ms pause gives this
        // thread time to get here before the unlock.
        lock.reset();
    }
    // Waiting here keeps the promise and the runtime alive until the task has unlocked.
    released.get_future().get();
}

// Readers that come and go against writers whose limits run out while the lock changes
// hands, on several threads: a writer never shares the lock, and when everyone has gone
// the lock is free (no hold was lost or left behind).
TEST(AsyncRwLock, racing_readers_and_timed_writers_never_overlap_or_lose_the_lock)
{
    AsyncRuntime runtime(4, 1);
    AsyncRwLock lock;
    std::atomic<int> readers_in = 0;
    std::atomic<int> writers_in = 0;
    std::atomic<int> overlaps = 0;
    std::atomic<int> writes = 0;
    std::atomic<int> refused_writes = 0;

    auto reader = [&](int seed) -> asio::awaitable<void> {
        // A fixed seed repeats the same delays in each run, though the interleaving of the threads
        // still varies.
        std::minstd_rand random(seed);
        for (int round = 0; round < 60; ++round) {
            if (auto guard = lock.try_read()) {
                ++readers_in;
                // A reader raises its own count before looking at the writers', and a writer does
                // the reverse. If the two overlap, whichever comes second sees the other.
                if (writers_in > 0)
                    ++overlaps;
                co_await pause(std::chrono::microseconds(random() % 400));
                // Lowered while the guard is still in scope; otherwise a writer let in next could
                // see a stale count and report a false overlap.
                --readers_in;
            } else {
                co_await pause(std::chrono::microseconds(random() % 200));
            }
        }
    };
    auto writer = [&](int seed) -> asio::awaitable<void> {
        std::minstd_rand random(seed);
        for (int round = 0; round < 30; ++round) {
            auto limit = std::chrono::microseconds(random() % 600);
            auto guard = co_await lock.write_for(limit);
            if (!guard) {
                ++refused_writes;
                continue;
            }
            // The writer has just counted itself, so 1 is the proper value; 2, or a reader inside,
            // is an overlap.
            if (++writers_in > 1 || readers_in > 0)
                ++overlaps;
            ++writes;
            co_await pause(std::chrono::microseconds(random() % 200));
            --writers_in;
        }
    };

    std::vector<std::future<void>> tasks;
    // Seeds start at 1 because minstd_rand turns a seed of 0 into 1, which would give two readers
    // the same sequence.
    for (int seed = 1; seed <= 12; ++seed)
        tasks.push_back(asio::co_spawn(runtime.executor(), reader(seed), asio::use_future));
    for (int seed = 100; seed < 106; ++seed)
        tasks.push_back(asio::co_spawn(runtime.executor(), writer(seed), asio::use_future));
    for (auto& task : tasks)
        task.get();

    EXPECT_EQ(overlaps, 0);
    // Six writers make 30 attempts each, 180 in total. Without at least one success, zero overlaps
    // would say nothing about writers.
    EXPECT_GT(writes, 0);
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_FALSE(lock.writer_present());
    EXPECT_TRUE(lock.try_write()) << "the lock was left held after " << refused_writes << " abandoned writers";
}

}
}
