/*
 * Keeps one pending provider start per thread and lets a Stop cancel it and wait for its end.
 * begin stores a shared entry and returns a guard; cancel only raises a flag on that entry, which
 * the start sees when it calls assert_current. Destroying the guard removes the entry from the
 * map, marks it finished and wakes the waiters in settle_cancelled_start. A cutoff error must be
 * recorded before the guard goes, because a waiter reads it as soon as the entry is finished.
 */
#include "runtimes/common/native_start_registry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::optional<std::string> NativeStartEntry::cutoff_error() const
{
    std::lock_guard lock(m_cutoff_mutex);
    return m_cutoff_error;
}

void NativeStartEntry::wake_all()
{
    std::lock_guard lock(m_waiters_mutex);
    // Each waiter has a one-slot channel, so a wake that comes before the waiter starts
    // waiting is kept, not lost.
    for (auto& waiter : m_waiters)
        waiter->try_send(boost::system::error_code {});
    m_waiters.clear();
}

NativeStartGuard::NativeStartGuard(
    std::string thread_id, std::shared_ptr<NativeStartRegistry> registry, std::shared_ptr<NativeStartEntry> entry)
    : m_thread_id(std::move(thread_id))
    , m_registry(std::move(registry))
    , m_entry(std::move(entry))
{
}

NativeStartGuard::~NativeStartGuard()
{
    // A moved-from guard holds null pointers and skips this, so a start is finished once, by the
    // guard that ended up with the entry.
    if (m_registry && m_entry)
        m_registry->finish(m_thread_id, m_entry);
}

std::expected<void, std::string> NativeStartGuard::assert_current() const
{
    // A success is only a snapshot: a cancel can arrive right after it, so an earlier success says
    // nothing about a later step.
    if (m_entry->cancelled())
        return std::unexpected("The provider start was stopped before model dispatch.");
    return {};
}

void NativeStartGuard::record_cutoff_error(std::string error)
{
    // A Stop may read the error from another thread, hence the lock. A later error replaces an
    // earlier one.
    std::lock_guard lock(m_entry->m_cutoff_mutex);
    m_entry->m_cutoff_error = std::move(error);
}

std::expected<NativeStartGuard, std::string> NativeStartRegistry::begin(
    const std::string& thread_id, const std::string& turn_id, const std::optional<std::string>& start_request_id)
{
    std::lock_guard lock(m_mutex);
    // A cancelled entry still occupies its thread until its guard is destroyed, so a new start
    // can't overlap one that is being stopped.
    if (m_entries.contains(thread_id))
        return std::unexpected("A provider start is still settling in this thread. Wait before starting another turn.");
    auto entry = std::make_shared<NativeStartEntry>(turn_id, start_request_id);
    m_entries.emplace(thread_id, entry);
    // The temporary guard is moved into the result while m_mutex is still held. Its destructor
    // then finds null pointers and skips finish, which would otherwise lock the same mutex again.
    return NativeStartGuard(thread_id, shared_from_this(), std::move(entry));
}

std::expected<std::shared_ptr<NativeStartEntry>, std::string> NativeStartRegistry::cancel(const std::string& thread_id,
    const std::optional<std::string>& expected_turn_id, const std::optional<std::string>& expected_start_request_id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(thread_id);
    if (found == m_entries.end())
        return std::shared_ptr<NativeStartEntry> {};
    auto& entry = found->second;
    // An expectation that is left out matches any start. A request id that is given does not match
    // an entry without one, so expecting "r1" against an empty id is refused.
    bool other_turn = expected_turn_id && *expected_turn_id != entry->turn_id();
    bool other_request = expected_start_request_id && entry->start_request_id() != expected_start_request_id;
    if (other_turn || other_request)
        return std::unexpected("The Stop request belongs to an older provider start; the current start was preserved.");
    // Only the flag changes; the entry stays in the map until its guard finishes it, so a second
    // Stop gets the same entry back.
    entry->m_cancelled.store(true, std::memory_order_release);
    return entry;
}

bool NativeStartRegistry::holds_any() const
{
    std::lock_guard lock(m_mutex);
    return !m_entries.empty();
}

std::optional<NativeStartIdentity> NativeStartRegistry::identity(const std::string& thread_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(thread_id);
    if (found == m_entries.end())
        return std::nullopt;
    const auto& entry = found->second;
    return NativeStartIdentity {
        entry->turn_id(),
        entry->start_request_id(),
        entry->cancelled() ? "stopping" : "starting",
    };
}

void NativeStartRegistry::finish(const std::string& thread_id, const std::shared_ptr<NativeStartEntry>& entry)
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(thread_id);
    // Only this start's own entry leaves the map; another start's entry stays.
    if (found != m_entries.end() && found->second == entry)
        m_entries.erase(found);
    // The flag has to be set before the wake: a woken waiter loops round and reads it, and would
    // otherwise register again and sleep until its deadline. A waiter that registers after the
    // wake finds the flag already set.
    entry->m_finished.store(true, std::memory_order_release);
    entry->wake_all();
}

// The entry is held by value, so it outlives its removal from the map while this coroutine waits.
asio::awaitable<std::expected<void, std::string>> settle_cancelled_start(std::shared_ptr<NativeStartEntry> entry, std::chrono::milliseconds limit)
{
    if (!entry)
        co_return std::expected<void, std::string> {};
    auto executor = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The deadline is fixed once, before the loop, so further rounds don't extend the total wait.
    asio::steady_timer timer(executor, deadline);
    for (;;) {
        // Register before reading the flag, so a finish in between cannot be missed.
        auto waiter = std::make_shared<NativeStartEntry::Waiter>(executor, 1);
        {
            std::lock_guard lock(entry->m_waiters_mutex);
            entry->m_waiters.push_back(waiter);
        }
        if (entry->finished())
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected("The pending provider start is cancelled but has not settled; its cutoff remains unconfirmed.");
        auto receive = [waiter]() -> asio::awaitable<void> {
            boost::system::error_code ignored;
            co_await waiter->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
        };
        boost::system::error_code timer_error;
        // Index 0 is the wake and index 1 the timer. Both redirect their errors, so cancelling the
        // losing side raises no exception.
        auto first = co_await (receive() || timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
        // A start that finished just as the timer fired still counts as settled; the next round
        // reads the flag and leaves the loop.
        if (first.index() == 1 && !entry->finished())
            co_return std::unexpected("The pending provider start is cancelled but has not settled; its cutoff remains unconfirmed.");
    }
    if (auto error = entry->cutoff_error())
        co_return std::unexpected(fmt::format("The cancelled provider start settled with an unconfirmed cutoff: {}", *error));
    co_return std::expected<void, std::string> {};
}

}
