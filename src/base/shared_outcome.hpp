#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/secret_text.hpp"

namespace tavrin_vazi_lib::process {

/// A signal that fires once and stays fired. Any number of tasks wait for it, each with a
/// limit of its own; a waiter whose limit runs out leaves without disturbing the others.
/// Copies share one signal.
class OneShotEvent {
public:
    OneShotEvent();

    /// Fires the signal and wakes every waiter; later calls do nothing.
    void fire();
    bool fired() const;
    /// Waits until the signal fires, for at most `limit` when one is given. True when it
    /// fired (also when it had fired before the call), false when the time ran out first.
    boost::asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::duration> limit);

private:
    struct Waiter {
        /// Where the waiting task runs.
        boost::asio::any_io_executor on;
        /// Resumes the waiting task in place, telling it whether the signal fired; called
        /// only on `on`.
        std::move_only_function<void(bool)> resume;
    };
    struct State {
        mutable std::mutex mutex;
        bool fired = false;
        std::list<std::shared_ptr<Waiter>> waiters;
    };

    // Shared with the timers of waits still running.
    std::shared_ptr<State> m_state;
};

/// Why a wait for a shared outcome ended without a value.
enum class OutcomeMissing {
    /// The waiter's own limit ran out first.
    timed_out,
    /// The producer finished (its setter was dropped) without setting a value.
    closed,
};

template<typename T>
class OutcomeSetter;

/// One value that one producer sets once and any number of tasks await, each with a deadline
/// of its own. Copies are receivers of the same outcome; `make` also gives the producer's
/// setter. Dropping the setter without a value closes the outcome; a value once set stays.
template<typename T>
class SharedOutcome {
public:
    /// A new pending outcome and the setter that completes it.
    static std::pair<SharedOutcome, OutcomeSetter<T>> make();

    /// Neither set nor closed yet.
    bool pending() const { return !m_state->done.fired(); }
    /// The value, when one was set.
    std::optional<T> peek() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    /// Waits for the value at most `limit`. Each waiter gets its own copy.
    boost::asio::awaitable<std::expected<T, OutcomeMissing>> wait_for(std::chrono::steady_clock::duration limit) const
    {
        auto state = m_state;
        bool done = co_await state->done.wait(limit);
        if (!done)
            co_return std::unexpected(OutcomeMissing::timed_out);
        std::lock_guard lock(state->mutex);
        if (!state->value)
            co_return std::unexpected(OutcomeMissing::closed);
        co_return *state->value;
    }

private:
    friend class OutcomeSetter<T>;
    struct State {
        mutable std::mutex mutex;
        std::optional<T> value;
        OneShotEvent done;
        ~State()
        {
            if (value)
                forget_value(*value);
        }
    };
    explicit SharedOutcome(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    std::shared_ptr<State> m_state;
};

/// The producer's side of a SharedOutcome: sets the value once; dropped, it closes the
/// outcome (keeping a value already set).
template<typename T>
class OutcomeSetter {
public:
    OutcomeSetter(OutcomeSetter&&) noexcept = default;
    OutcomeSetter& operator=(OutcomeSetter&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OutcomeSetter(const OutcomeSetter&) = delete;
    OutcomeSetter& operator=(const OutcomeSetter&) = delete;
    ~OutcomeSetter() { close(); }

    /// Sets the value and wakes every waiter; false (and nothing changes) when the outcome was
    /// already set or closed.
    bool set(T value)
    {
        if (!m_state)
            return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->done.fired())
                return false;
            m_state->value = std::move(value);
        }
        m_state->done.fire();
        m_state.reset();
        return true;
    }

    /// Ends the outcome; waiters that find no value answer `closed`.
    void close()
    {
        if (auto state = std::exchange(m_state, nullptr))
            state->done.fire();
    }

private:
    friend class SharedOutcome<T>;
    using State = typename SharedOutcome<T>::State;
    explicit OutcomeSetter(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    std::shared_ptr<State> m_state;
};

template<typename T>
std::pair<SharedOutcome<T>, OutcomeSetter<T>> SharedOutcome<T>::make()
{
    auto state = std::make_shared<State>();
    return { SharedOutcome(state), OutcomeSetter<T>(state) };
}

}
