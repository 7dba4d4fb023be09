/*
 * Orders the writes of a turn's concurrent prompts and collects their outcomes. Admission counts a
 * prompt and gives it a numbered ticket; its writer waits in the gate until that number is up, and
 * releasing the ticket lets the next one write. Settling counts down, and the last prompt closes
 * the run and takes the results. The run calls the gate while holding its own lock and the gate
 * never calls back, so the locks nest in one direction only.
 */
#include "runtimes/cursor/cursor_prompt_run.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;

// The ticket shares ownership of the gate, so it can still be released after the run is gone.
// Numbers start at 0, the same as the write turn.
CursorPromptInputTicket CursorPromptGate::issue_ticket()
{
    std::lock_guard lock(m_mutex);
    return CursorPromptInputTicket(shared_from_this(), m_next_to_issue++);
}

void CursorPromptGate::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    // Woken after the flag is set, so every waiter finds the gate closed when it checks again.
    wake_all();
}

void CursorPromptGate::release(std::uint64_t sequence)
{
    {
        std::lock_guard lock(m_mutex);
        // With tickets 0, 1 and 2, releasing 1 first only stores it and the turn stays at 0.
        // Releasing 0 then passes both, and 2 may write.
        m_finished.insert(sequence);
        // The write turn moves only over consecutive released sequences.
        while (m_finished.erase(m_next_to_write) > 0)
            ++m_next_to_write;
    }
    wake_all();
}

void CursorPromptGate::wake_all()
{
    std::lock_guard lock(m_waiters_mutex);
    // Each waiter has a one-slot channel, so a wake that comes before its wait is kept.
    for (auto& waiter : m_waiters)
        waiter->try_send(boost::system::error_code {});
    // A waiter serves for one wake; a writer whose turn has not come registers a new one on its
    // next round.
    m_waiters.clear();
}

// The sequence must not have been released yet: the turn would move past it, the equality test
// would never hold, and the wait would last until the gate closes.
asio::awaitable<std::expected<void, std::string>> CursorPromptGate::wait_turn(std::uint64_t sequence)
{
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Registered before the check, so a release between the check and the wait is kept.
        auto waiter = std::make_shared<Waiter>(executor, 1);
        {
            std::lock_guard lock(m_waiters_mutex);
            m_waiters.push_back(waiter);
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                co_return std::unexpected(std::string("This Cursor turn is no longer running"));
            if (m_next_to_write == sequence)
                co_return std::expected<void, std::string> {};
        }
        // The receive's outcome does not matter, because a wake is only a hint and the loop checks
        // the state again.
        boost::system::error_code ignored;
        co_await waiter->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

std::uint64_t CursorPromptGate::next_to_write() const
{
    std::lock_guard lock(m_mutex);
    return m_next_to_write;
}

std::set<std::uint64_t> CursorPromptGate::finished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

CursorPromptInputTicket::CursorPromptInputTicket(std::shared_ptr<CursorPromptGate> gate, std::uint64_t sequence)
    : m_gate(std::move(gate))
    , m_sequence(sequence)
{
}

CursorPromptInputTicket::CursorPromptInputTicket(CursorPromptInputTicket&& other) noexcept
    : m_gate(std::move(other.m_gate))
    , m_sequence(other.m_sequence)
{
}

CursorPromptInputTicket& CursorPromptInputTicket::operator=(CursorPromptInputTicket&& other) noexcept
{
    if (this != &other) {
        // The place held so far is given up first; otherwise later tickets would wait behind a
        // number nobody can release.
        release();
        m_gate = std::move(other.m_gate);
        m_sequence = other.m_sequence;
    }
    return *this;
}

CursorPromptInputTicket::~CursorPromptInputTicket()
{
    release();
}

void CursorPromptInputTicket::release()
{
    // Emptying the member first makes a second call, or the destructor of a moved-from ticket, do
    // nothing.
    if (auto gate = std::exchange(m_gate, nullptr))
        gate->release(m_sequence);
}

std::optional<CursorPromptInputTicket> CursorPromptRun::admit_primary()
{
    std::lock_guard lock(m_mutex);
    if (m_started || m_closed)
        return std::nullopt;
    // Steering is refused until this is set, so the primary prompt gets sequence 0.
    m_started = true;
    m_outstanding = 1;
    return m_gate->issue_ticket();
}

std::expected<CursorPromptInputTicket, std::string> CursorPromptRun::admit_steer()
{
    std::lock_guard lock(m_mutex);
    if (!m_started)
        return std::unexpected(std::string("Cursor session is still starting"));
    if (m_closed || m_outstanding == 0)
        return std::unexpected(std::string("Cursor already finished this turn"));
    // Counted under the lock that settle takes, so a steering prompt is either counted before the
    // last one settles or refused.
    ++m_outstanding;
    return m_gate->issue_ticket();
}

bool CursorPromptRun::close()
{
    std::lock_guard lock(m_mutex);
    // The outstanding count stays, so prompts already admitted still settle and the last one still
    // gets the results.
    m_closed = true;
    m_gate->close();
    return m_started;
}

std::optional<std::vector<CursorPromptResult>> CursorPromptRun::settle(std::optional<CursorPromptResult> result)
{
    std::lock_guard lock(m_mutex);
    if (result)
        m_results.push_back(std::move(*result));
    auto was = m_outstanding;
    if (m_outstanding > 0)
        --m_outstanding;
    // With two outstanding, the first call sees 2 and returns none, the second sees 1 and returns
    // both results. A call with nothing outstanding also ends the run, and later calls get none.
    if (was > 1 || m_settled)
        return std::nullopt;
    m_closed = true;
    m_settled = true;
    m_gate->close();
    return std::exchange(m_results, {});
}

std::uint64_t CursorPromptRun::outstanding() const
{
    std::lock_guard lock(m_mutex);
    return m_outstanding;
}

bool CursorPromptRun::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

}
