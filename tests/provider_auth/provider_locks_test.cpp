/*
 * Exercises the per-provider locks that keep billing or credential changes apart from running
 * work, and the separate check that Claude is idle. Uses are shared and begin or fail at once,
 * while a change waits for them to end, up to change_wait. Tests start a change on the shared
 * async runtime and wait until it is queued, then probe it with begin_use from the test thread.
 * Guards hold the lock until they are unlocked or dropped.
 */
#include "provider_auth/provider_locks.hpp"

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async_runtime.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib::provider_auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavrin_test::run_task;

const std::string anthropic_use_refusal = "Anthropic billing or credentials are changing. Try again in a moment.";
const std::string anthropic_change_refusal =
    "Finish active Anthropic work and account requests before changing billing or credentials.";

// Runs the coroutine on the shared runtime and hands back a future, so the test thread stays free
// to release uses while the change waits.
std::future<std::expected<ChangeGuard, std::string>> start_change(ProviderAuthState& state, AuthProvider provider)
{
    return asio::co_spawn(AsyncRuntime::shared().executor(), begin_change(state, provider), asio::use_future);
}

// Waits, polling, until a change is queued on the provider's lock.
void wait_until_change_waits(ProviderAuthState& state, AuthProvider provider)
{
    // Without this wait, a begin_use made straight after start_change could run before the change
    // is queued and succeed.
    while (!state.use_lock(provider).writer_present())
        std::this_thread::sleep_for(1ms);
}

// The real limit: a Claude turn holds its use; the change waits the whole 3 seconds, refusing
// new starts meanwhile, then gives up and lets starts in again.
TEST(ProviderLocks, a_change_gives_up_after_three_seconds_while_a_use_is_held)
{
    ProviderAuthState state;
    auto turn = begin_use(state, AuthProvider::anthropic);
    ASSERT_TRUE(turn);
    // Taken before the change starts, so the measured time covers its whole wait. Only a lower
    // bound is checked later, because scheduling can add delay.
    auto began = std::chrono::steady_clock::now();
    auto change = start_change(state, AuthProvider::anthropic);
    wait_until_change_waits(state, AuthProvider::anthropic);

    EXPECT_EQ(begin_use(state, AuthProvider::anthropic), std::unexpected(anthropic_use_refusal));
    // The guard returned here is a temporary, dropped at the end of the statement.
    EXPECT_TRUE(begin_use(state, AuthProvider::openai)) << "the other provider is not affected";

    auto refused = change.get();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), anthropic_change_refusal);
    EXPECT_TRUE(begin_use(state, AuthProvider::anthropic)) << "the abandoned change still blocks starts";
    turn->unlock();
    // With the last use gone, a second change must get the lock, which shows that the timed-out
    // one left nothing behind.
    EXPECT_TRUE(run_task(begin_change(state, AuthProvider::anthropic))) << "the lock was left held";
}

TEST(ProviderLocks, a_change_begins_when_the_last_use_ends_and_refuses_uses_while_held)
{
    ProviderAuthState state;
    // Long enough that the change cannot time out while the uses are released one by one.
    state.change_wait = 60s;
    auto first = begin_use(state, AuthProvider::openai);
    auto second = begin_use(state, AuthProvider::openai);
    ASSERT_TRUE(first && second);
    auto change = start_change(state, AuthProvider::openai);
    wait_until_change_waits(state, AuthProvider::openai);
    first->unlock();
    // One use is still held, so the future must not be ready. A slow machine cannot cause a false
    // failure here; it only makes an early start harder to notice.
    EXPECT_EQ(change.wait_for(20ms), std::future_status::timeout) << "the change began beside a use";
    second->unlock();
    auto guard = change.get();
    ASSERT_TRUE(guard);
    EXPECT_EQ(begin_use(state, AuthProvider::openai),
        std::unexpected(std::string("OpenAI billing or credentials are changing. Try again in a moment.")));
    guard->unlock();
    EXPECT_TRUE(begin_use(state, AuthProvider::openai));
}

TEST(ProviderLocks, a_change_guard_moved_into_a_task_keeps_uses_out_until_the_task_drops_it)
{
    ProviderAuthState state;
    auto guard = run_task(begin_change(state, AuthProvider::anthropic));
    ASSERT_TRUE(guard);
    std::promise<void> go_on;
    // The guard is a by-value parameter, so it lives in the coroutine's own frame and the lock
    // stays held across each suspension.
    auto held = [](ChangeGuard change, std::shared_future<void> gate) -> asio::awaitable<void> {
        // Polls with a timer instead of blocking on the gate, which leaves the runtime's thread
        // free between checks.
        while (gate.wait_for(0s) != std::future_status::ready) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Unlocking in the body puts the release before the task completes, so uses are allowed
        // again once task.get() returns.
        change.unlock();
    };
    auto task = asio::co_spawn(AsyncRuntime::shared().executor(), held(std::move(*guard), go_on.get_future().share()),
        asio::use_future);
    // The gate is still closed, so the task cannot have released the guard yet.
    EXPECT_FALSE(begin_use(state, AuthProvider::anthropic));
    go_on.set_value();
    task.get();
    EXPECT_TRUE(begin_use(state, AuthProvider::anthropic));
}

TEST(ClaudeIdle, refuses_while_a_start_is_pending_or_a_turn_runs)
{
    const std::string busy = "Finish or stop active Claude work before changing how Claude is billed.";
    ClaudeState claude;
    RuntimeState runtime;
    EXPECT_TRUE(run_task(ensure_claude_idle(claude, runtime))) << "no turn hook means no turn runs";

    {
        // The pending start lasts until the end of this block. Were it to outlive the block, the
        // last check in this test would still be refused.
        auto start = claude.start_registry->begin("thread-1", "turn-1", std::nullopt);
        ASSERT_TRUE(start);
        EXPECT_EQ(run_task(ensure_claude_idle(claude, runtime)), std::unexpected(busy));
    }

    bool active = true;
    // Captures the flag by reference, so setting it to false changes the answer of the next call
    // without installing a new hook.
    runtime.claude_turns_active = [&active]() -> asio::awaitable<bool> { co_return active; };
    EXPECT_EQ(run_task(ensure_claude_idle(claude, runtime)), std::unexpected(busy));
    active = false;
    EXPECT_TRUE(run_task(ensure_claude_idle(claude, runtime)));
}

}
}
