#include "base/shared_outcome.hpp"

#include <algorithm>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin_vazi_lib::process {

OneShotEvent::OneShotEvent()
    : m_state(std::make_shared<State>())
{
}

void OneShotEvent::fire()
{
    std::list<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->fired)
            return;
        m_state->fired = true;
        woken.swap(m_state->waiters);
    }
    for (auto& waiter : woken)
        std::move(waiter->resume)(true);
}

bool OneShotEvent::fired() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->fired;
}

boost::asio::awaitable<bool> OneShotEvent::wait(std::optional<std::chrono::steady_clock::duration> limit)
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto state = m_state;
    auto waiter = std::make_shared<Waiter>();
    boost::asio::steady_timer timer(executor);
    // Whether a waiter saw the signal is decided under the state's mutex only: firing takes
    // the waiter out of the list, the timer gives up only on a waiter still listed.
    auto initiation = [state, waiter, limit, &timer](auto handler) {
        auto on = boost::asio::get_associated_executor(handler);
        auto resume = [on, handler = std::move(handler)](bool fired) mutable {
            boost::asio::post(on, [handler = std::move(handler), fired]() mutable { std::move(handler)(fired); });
        };
        std::unique_lock lock(state->mutex);
        if (state->fired) {
            lock.unlock();
            resume(true);
            return;
        }
        waiter->resume = std::move(resume);
        state->waiters.push_back(waiter);
        if (!limit)
            return;
        timer.expires_after(*limit);
        timer.async_wait([state, waiter](boost::system::error_code error) {
            if (error)
                return;
            std::unique_lock timed_out(state->mutex);
            auto found = std::find(state->waiters.begin(), state->waiters.end(), waiter);
            if (found == state->waiters.end())
                return;
            state->waiters.erase(found);
            auto give_up = std::move(waiter->resume);
            timed_out.unlock();
            give_up(false);
        });
    };
    // NOTE: a named operation, not a temporary awaited in place (g++ 12 destroys such
    // temporaries twice).
    auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
    bool fired = co_await std::move(operation);
    co_return fired;
}

}
