#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib::process {

/// A reader/writer lock that tasks use without blocking a runtime thread, preferring writers:
/// readers never wait and are refused while a writer holds the lock or waits for it, so a
/// waiting writer gets the lock as soon as the readers present when it arrived have gone.
/// Writers wait in arrival order, each with a limit of its own.
///
/// Guards own a share of the lock's state: one can be moved into another task and outlive
/// both the call that took it and the lock object itself.
class AsyncRwLock {
    struct State;

public:
    /// One reader's hold; releases it when destroyed.
    class ReadGuard {
    public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&&) noexcept = default;
        ReadGuard& operator=(ReadGuard&& other) noexcept;
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard() { unlock(); }

        /// Releases early; later calls do nothing.
        void unlock();
        bool owns_lock() const { return m_state != nullptr; }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }
        std::shared_ptr<State> m_state;
    };

    /// The writer's hold; releases it when destroyed.
    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&&) noexcept = default;
        WriteGuard& operator=(WriteGuard&& other) noexcept;
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() { unlock(); }

        /// Releases early; later calls do nothing.
        void unlock();
        bool owns_lock() const { return m_state != nullptr; }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }
        std::shared_ptr<State> m_state;
    };

    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    /// Takes a read hold without waiting; nothing while a writer holds the lock or waits for it.
    std::optional<ReadGuard> try_read();
    /// Takes the write hold without waiting; nothing while anyone holds the lock or a writer
    /// waits for it.
    std::optional<WriteGuard> try_write();
    /// Waits for the write hold for at most `limit`; nothing when the time ran out first. A
    /// writer that gives up leaves its place in the queue, and the lock is never left held by
    /// nobody: either this writer keeps the hold or it never got it.
    boost::asio::awaitable<std::optional<WriteGuard>> write_for(std::chrono::steady_clock::duration limit);

    /// Readers holding the lock now (for status reports and tests).
    std::size_t readers() const;
    /// Whether a writer holds the lock or waits for it.
    bool writer_present() const;

private:
    struct Waiter {
        /// Resumes the waiting writer, telling it whether it got the lock.
        std::move_only_function<void(bool)> resume;
    };
    struct State {
        mutable std::mutex mutex;
        std::size_t readers = 0;
        bool writing = false;
        std::list<std::shared_ptr<Waiter>> writers;

        void release_read();
        void release_write();
        /// Hands the lock to the oldest waiting writer when nobody holds it; called with the
        /// mutex held, answers what resumes that writer (to be called after unlocking).
        std::move_only_function<void(bool)> next_writer();
    };

    std::shared_ptr<State> m_state;
};

}
