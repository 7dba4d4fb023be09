/*
 * Checks run_blocking_for(), which runs a blocking callable away from the awaiting coroutine and
 * waits for it up to a limit. Within the limit the coroutine gets the callable's result or its
 * exception; past the limit it gets an empty answer while the callable runs on. The last test uses
 * two promises to fix the order: the work cannot finish until the test has seen the timeout.
 */
#include "base/run_blocking_for.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_support.hpp"

namespace tavrin_vazi_lib::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavrin_test::run_task;

TEST(RunBlockingFor, answers_the_work_result_within_the_limit)
{
    run_task([]() -> asio::awaitable<void> {
        auto work = [] { return std::string("done"); };
        auto answer = co_await run_blocking_for(60s, work);
        EXPECT_EQ(answer, "done");
        bool ran = false;
        auto side_effect = [&ran] { ran = true; };
        // Work that returns nothing still needs an answer that can be told from a timeout, hence
        // the check for a value.
        auto nothing = co_await run_blocking_for(60s, side_effect);
        EXPECT_TRUE(nothing.has_value());
        EXPECT_TRUE(ran);
    }());
}

TEST(RunBlockingFor, rethrows_a_failure_of_the_work)
{
    auto work = []() -> int { throw std::runtime_error("store broke"); };
    auto task = [](decltype(work) failing) -> asio::awaitable<void> {
        auto answer = co_await run_blocking_for(60s, failing);
        (void)answer;
    };
    EXPECT_THROW(run_task(task(work)), std::runtime_error);
}

// The wait gives up while the work still runs; the work then finishes on its own, and what it
// owns (here a stand-in for a lock guard) is released only then.
TEST(RunBlockingFor, a_timed_out_work_runs_to_its_end_and_keeps_what_it_owns_until_then)
{
    std::promise<void> go_on;
    std::promise<void> finished;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    struct Work {
        std::shared_future<void> gate;
        std::shared_ptr<int> owned;
        std::promise<void>* finished;
        int operator()()
        {
            gate.wait();
            finished->set_value();
            return *owned;
        }
    };
    // The only strong reference moves into the work and on into the call, so the weak pointer
    // expires exactly when the work is destroyed.
    Work work { go_on.get_future().share(), std::move(held), &finished };
    auto waited = run_task([](Work owned) -> asio::awaitable<bool> {
        // The gate is still closed, so the 20 ms run out however fast the machine is.
        auto answer = co_await run_blocking_for(20ms, std::move(owned));
        co_return !answer.has_value();
    }(std::move(work)));
    EXPECT_TRUE(waited) << "the wait did not time out";
    EXPECT_FALSE(watch.expired()) << "the unfinished work lost what it owns";
    go_on.set_value();
    // The work sets this promise through a plain pointer to a local of the test, so the test must
    // not return before that has happened. Opening the gate has to come first, or this would wait
    // forever.
    finished.get_future().get();
    // The pool drops the work right after it returns.
    while (!watch.expired())
        std::this_thread::yield();
}

}
}
