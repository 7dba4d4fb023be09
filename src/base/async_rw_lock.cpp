/*
 * Implements a reader/writer lock whose reader count, writer flag and queue of waiting writers sit
 * in a shared state behind one ordinary mutex. Guards own a share of that state, and releasing one
 * runs next_writer, which passes a free lock to the oldest queued writer. A writer that cannot
 * enter at once queues itself and arms a timer; whichever of release and timer takes it out of the
 * queue resumes it.
 */
#include "base/async_rw_lock.hpp"

#include <algorithm>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin_vazi_lib::process {

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept
{
    if (this != &other) {
        unlock();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void AsyncRwLock::ReadGuard::unlock()
{
    // The local pointer keeps the state, mutex included, alive until the release returns, even
    // when this guard held the last share.
    if (auto state = std::exchange(m_state, nullptr))
        state->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept
{
    if (this != &other) {
        unlock();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void AsyncRwLock::WriteGuard::unlock()
{
    if (auto state = std::exchange(m_state, nullptr))
        state->release_write();
}

AsyncRwLock::AsyncRwLock()
    : m_state(std::make_shared<State>())
{
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->writing || !m_state->writers.empty())
        return std::nullopt;
    ++m_state->readers;
    return ReadGuard(m_state);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->writing || m_state->readers > 0 || !m_state->writers.empty())
        return std::nullopt;
    m_state->writing = true;
    return WriteGuard(m_state);
}

boost::asio::awaitable<std::optional<AsyncRwLock::WriteGuard>> AsyncRwLock::write_for(
    std::chrono::steady_clock::duration limit)
{
    auto executor = co_await boost::asio::this_coro::executor;
    // The coroutine holds its own share, since the lock object may be destroyed during the wait.
    auto state = m_state;
    auto waiter = std::make_shared<Waiter>();
    boost::asio::steady_timer timer(executor);
    // Whether the writer got the lock is decided under the state's mutex only: a release
    // hands it over by taking the writer out of the queue, the timer gives up only on a
    // writer still queued. So the hold is either this writer's or was never given away.
    auto initiation = [state, waiter, limit, &timer](auto handler) {
        auto on = boost::asio::get_associated_executor(handler);
        auto resume = [on, handler = std::move(handler)](bool granted) mutable {
            // Posting keeps the writer from running inside the releasing guard's call; it
            // continues on its own executor.
            boost::asio::post(on, [handler = std::move(handler), granted]() mutable { std::move(handler)(granted); });
        };
        std::unique_lock lock(state->mutex);
        if (!state->writing && state->readers == 0 && state->writers.empty()) {
            state->writing = true;
            lock.unlock();
            resume(true);
            return;
        }
        // The mutex stays held until the timer is armed, so no release can resume the coroutine
        // and destroy the timer halfway.
        waiter->resume = std::move(resume);
        state->writers.push_back(waiter);
        timer.expires_after(limit);
        timer.async_wait([state, waiter](boost::system::error_code error) {
            // Set when the wait was cancelled, as happens when a granted writer's coroutine ends
            // and destroys the timer.
            if (error)
                return;
            std::unique_lock timed_out(state->mutex);
            auto found = std::find(state->writers.begin(), state->writers.end(), waiter);
            // An expiry already under way when a release granted the hold finds the writer gone
            // and must not resume it again.
            if (found == state->writers.end())
                return;
            // No handover is needed here: writers queue only while the lock is held, so a later
            // release serves the next one.
            state->writers.erase(found);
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
    if (!granted)
        co_return std::nullopt;
    co_return WriteGuard(state);
}

std::size_t AsyncRwLock::readers() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->readers;
}

bool AsyncRwLock::writer_present() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->writing || !m_state->writers.empty();
}

void AsyncRwLock::State::release_read()
{
    std::unique_lock lock(mutex);
    // With two readers and a queued writer, the first release leaves 1 and gets an empty function;
    // the second reaches 0 and hands over.
    --readers;
    auto resume = next_writer();
    lock.unlock();
    if (resume)
        resume(true);
}

void AsyncRwLock::State::release_write()
{
    std::unique_lock lock(mutex);
    writing = false;
    auto resume = next_writer();
    lock.unlock();
    if (resume)
        resume(true);
}

std::move_only_function<void(bool)> AsyncRwLock::State::next_writer()
{
    if (writing || readers > 0 || writers.empty())
        return {};
    auto next = std::move(writers.front());
    writers.pop_front();
    // Set before the mutex is released, so nobody can take the lock between the handover and the
    // writer's resumption.
    writing = true;
    return std::move(next->resume);
}

}
