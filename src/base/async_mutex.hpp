#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin_vazi_lib::process {

/// A mutex that tasks await instead of blocking a runtime thread. One permit and a queue of
/// waiters behind an ordinary mutex: unlocking hands the permit straight to the oldest waiter,
/// or frees it when nobody waits. Waiters are served in arrival order; try_lock never waits.
// NOTE: not a Boost channel: in Boost 1.81 cancelling a waiting receive on a buffered channel
// leaves the channel refusing every later send, which would lose the permit on a timeout.
class AsyncMutex {
public:
    /// Releases the mutex when it goes out of scope.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner)
            : m_owner(owner)
        {
        }
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
        {
        }
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other) {
                unlock();
                m_owner = std::exchange(other.m_owner, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        /// Releases early; later calls do nothing.
        void unlock()
        {
            if (auto* owner = std::exchange(m_owner, nullptr))
                owner->release();
        }
        bool owns_lock() const { return m_owner != nullptr; }

    private:
        AsyncMutex* m_owner = nullptr;
    };

    AsyncMutex();
    explicit AsyncMutex(boost::asio::any_io_executor executor);
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    /// Waits for the mutex.
    boost::asio::awaitable<Guard> lock();
    /// Takes the mutex only when nobody holds it.
    std::optional<Guard> try_lock();
    /// Waits for the mutex for at most `limit`; nothing when the time ran out first. A permit
    /// that arrives as the time runs out is never lost: either this waiter keeps it or it was
    /// never taken from the mutex.
    boost::asio::awaitable<std::optional<Guard>> try_lock_for(std::chrono::steady_clock::duration limit);

private:
    struct Waiter {
        /// Resumes the waiting task, telling it whether it got the permit.
        std::move_only_function<void(bool)> resume;
    };
    struct State {
        std::mutex mutex;
        bool held = false;
        std::list<std::shared_ptr<Waiter>> queue;
    };

    boost::asio::awaitable<bool> acquire(std::optional<std::chrono::steady_clock::duration> limit);
    void release();

    // Shared with timers of waits still running, which may end after the mutex.
    std::shared_ptr<State> m_state;
};

/// A value behind an AsyncMutex; reach it only through a lock.
template<typename T>
class AsyncLocked {
public:
    class Access {
    public:
        Access(AsyncMutex::Guard guard, T* value)
            : m_guard(std::move(guard))
            , m_value(value)
        {
        }
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }
        void unlock() { m_guard.unlock(); }

    private:
        AsyncMutex::Guard m_guard;
        T* m_value;
    };

    boost::asio::awaitable<Access> lock()
    {
        auto guard = co_await m_mutex.lock();
        co_return Access(std::move(guard), &m_value);
    }
    std::optional<Access> try_lock()
    {
        auto guard = m_mutex.try_lock();
        if (!guard)
            return std::nullopt;
        return Access(std::move(*guard), &m_value);
    }
    /// Waits at most `limit` for the lock.
    boost::asio::awaitable<std::optional<Access>> try_lock_for(std::chrono::steady_clock::duration limit)
    {
        auto guard = co_await m_mutex.try_lock_for(limit);
        if (!guard)
            co_return std::nullopt;
        co_return Access(std::move(*guard), &m_value);
    }

private:
    AsyncMutex m_mutex;
    T m_value {};
};

}
