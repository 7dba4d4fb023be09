#include "base/async_mutex.hpp"

#include <algorithm>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tavrin_vazi_lib::process {

AsyncMutex::AsyncMutex()
    : m_state(std::make_shared<State>())
{
}

AsyncMutex::AsyncMutex(boost::asio::any_io_executor)
    : AsyncMutex()
{
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock()
{
    // Free: taken at once, without a trip through the executor's queue (which can wake another
    // thread and move the task there). A free mutex has nobody queued, so this jumps no queue.
    if (auto guard = try_lock())
        co_return std::move(*guard);
    co_await acquire(std::nullopt);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->held)
        return std::nullopt;
    m_state->held = true;
    return Guard(this);
}

boost::asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::try_lock_for(
    std::chrono::steady_clock::duration limit)
{
    if (auto guard = try_lock())
        co_return std::move(guard);
    bool granted = co_await acquire(limit);
    if (!granted)
        co_return std::nullopt;
    co_return Guard(this);
}

boost::asio::awaitable<bool> AsyncMutex::acquire(std::optional<std::chrono::steady_clock::duration> limit)
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto state = m_state;
    auto waiter = std::make_shared<Waiter>();
    boost::asio::steady_timer timer(executor);
    // Whether the waiter got the permit is decided under the state's mutex only: the release
    // hands it over by taking the waiter out of the queue, the timer gives up only on a
    // waiter still queued. So a permit is either this waiter's or never left the mutex.
    auto initiation = [state, waiter, limit, &timer](auto handler) {
        auto on = boost::asio::get_associated_executor(handler);
        auto resume = [on, handler = std::move(handler)](bool granted) mutable {
            boost::asio::post(on, [handler = std::move(handler), granted]() mutable { std::move(handler)(granted); });
        };
        std::unique_lock lock(state->mutex);
        if (!state->held) {
            state->held = true;
            lock.unlock();
            resume(true);
            return;
        }
        waiter->resume = std::move(resume);
        state->queue.push_back(waiter);
        if (!limit)
            return;
        timer.expires_after(*limit);
        timer.async_wait([state, waiter](boost::system::error_code error) {
            if (error)
                return;
            std::unique_lock timed_out(state->mutex);
            auto found = std::find(state->queue.begin(), state->queue.end(), waiter);
            if (found == state->queue.end())
                return;
            state->queue.erase(found);
            auto give_up = std::move(waiter->resume);
            timed_out.unlock();
            give_up(false);
        });
    };
    // NOTE: a named operation, not a temporary awaited in place (g++ 12 destroys such
    // temporaries twice).
    auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
    bool granted = co_await std::move(operation);
    co_return granted;
}

void AsyncMutex::release()
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->queue.empty()) {
        m_state->held = false;
        return;
    }
    auto next = std::move(m_state->queue.front());
    m_state->queue.pop_front();
    auto resume = std::move(next->resume);
    lock.unlock();
    resume(true);
}

}
