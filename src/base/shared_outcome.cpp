#include "base/shared_outcome.hpp"

#include "base/async_runtime.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin_vazi_lib::process {

namespace {

/// Every limit of every waiter on one timer of the shared runtime. A wait costs a heap push
/// (and a timer change only when its deadline comes first); a waiter that woke earlier is not
/// taken out, its entry just finds it gone. Entries of finished waiters are swept out when
/// the heap has doubled since the last sweep.
class DeadlineWatch {
public:
    static DeadlineWatch& shared()
    {
        // Never destroyed, like the runtime its timer runs on.
        static auto* watch = new DeadlineWatch();
        return *watch;
    }

    void add(std::chrono::steady_clock::time_point at, std::weak_ptr<void> alive, std::function<void()> expire)
    {
        std::lock_guard lock(m_mutex);
        if (m_entries.size() >= m_sweep_at)
            sweep();
        m_entries.push_back(Entry { at, std::move(alive), std::move(expire) });
        std::push_heap(m_entries.begin(), m_entries.end(), later);
        if (!m_armed || at < *m_armed)
            arm(at);
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::weak_ptr<void> alive;
        std::function<void()> expire;
    };
    static bool later(const Entry& left, const Entry& right) { return left.at > right.at; }

    DeadlineWatch()
        : m_timer(AsyncRuntime::shared().executor())
    {
    }

    // Under m_mutex. Setting a new expiry aborts the wait set before, whose handler then
    // does nothing.
    void arm(std::chrono::steady_clock::time_point at)
    {
        m_armed = at;
        m_timer.expires_at(at);
        m_timer.async_wait([this](boost::system::error_code error) {
            if (error != boost::asio::error::operation_aborted)
                expire_due();
        });
    }

    void expire_due()
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(m_mutex);
            auto now = std::chrono::steady_clock::now();
            while (!m_entries.empty() && m_entries.front().at <= now) {
                std::pop_heap(m_entries.begin(), m_entries.end(), later);
                if (!m_entries.back().alive.expired())
                    due.push_back(std::move(m_entries.back().expire));
                m_entries.pop_back();
            }
            m_armed.reset();
            if (!m_entries.empty())
                arm(m_entries.front().at);
        }
        for (auto& expire : due)
            expire();
    }

    // Under m_mutex.
    void sweep()
    {
        std::erase_if(m_entries, [](const Entry& entry) { return entry.alive.expired(); });
        std::make_heap(m_entries.begin(), m_entries.end(), later);
        m_sweep_at = std::max<std::size_t>(minimum_sweep, m_entries.size() * 2);
    }

    static constexpr std::size_t minimum_sweep = 1024;

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::size_t m_sweep_at = minimum_sweep;
    std::optional<std::chrono::steady_clock::time_point> m_armed;
    boost::asio::steady_timer m_timer;
};

}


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
    // One hand-off per executor, not per waiter: the many tasks of one strand resume one after
    // another in a single handler instead of each being queued (and perhaps woken) alone.
    while (!woken.empty()) {
        auto on = woken.front()->on;
        std::vector<std::shared_ptr<Waiter>> batch;
        for (auto it = woken.begin(); it != woken.end();) {
            if ((*it)->on == on) {
                batch.push_back(std::move(*it));
                it = woken.erase(it);
            } else {
                ++it;
            }
        }
        boost::asio::post(on, [batch = std::move(batch)]() {
            for (const auto& waiter : batch)
                std::move(waiter->resume)(true);
        });
    }
}

bool OneShotEvent::fired() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->fired;
}

boost::asio::awaitable<bool> OneShotEvent::wait(std::optional<std::chrono::steady_clock::duration> limit)
{
    auto state = m_state;
    auto waiter = std::make_shared<Waiter>();
    // Whether a waiter saw the signal is decided under the state's mutex only: firing takes
    // the waiter out of the list, the deadline gives up only on a waiter still listed.
    auto initiation = [state, waiter, limit](auto handler) {
        auto on = boost::asio::get_associated_executor(handler);
        std::unique_lock lock(state->mutex);
        if (state->fired) {
            lock.unlock();
            boost::asio::post(on, [handler = std::move(handler)]() mutable { std::move(handler)(true); });
            return;
        }
        waiter->on = on;
        waiter->resume = [handler = std::move(handler)](bool fired) mutable { std::move(handler)(fired); };
        state->waiters.push_back(waiter);
        lock.unlock();
        if (!limit)
            return;
        std::weak_ptr<State> weak_state = state;
        std::weak_ptr<Waiter> weak_waiter = waiter;
        DeadlineWatch::shared().add(std::chrono::steady_clock::now() + *limit, weak_waiter,
            [weak_state = std::move(weak_state), weak_waiter]() {
                auto listed_in = weak_state.lock();
                auto listed = weak_waiter.lock();
                if (!listed_in || !listed)
                    return;
                std::unique_lock timed_out(listed_in->mutex);
                auto found = std::find(listed_in->waiters.begin(), listed_in->waiters.end(), listed);
                if (found == listed_in->waiters.end())
                    return;
                listed_in->waiters.erase(found);
                auto give_up = std::move(listed->resume);
                auto resume_on = listed->on;
                timed_out.unlock();
                boost::asio::post(resume_on, [give_up = std::move(give_up)]() mutable { give_up(false); });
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
