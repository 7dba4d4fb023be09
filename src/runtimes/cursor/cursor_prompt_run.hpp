#pragma once

// The prompts of one Cursor turn: the primary prompt of the start and the steering prompts
// added while it runs. The run admits them, counts those still outstanding and hands out
// their outcomes once the last one settled; its gate makes their requests reach the agent in
// the order they were admitted, whichever prompt task runs first.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::cursor {

/// The outcome of one prompt: the result of its "session/prompt" answer, or a failure text.
struct CursorPromptResult {
    std::expected<nlohmann::json, std::string> outcome;
    bool steering = false;
};

class CursorPromptInputTicket;

/// The write order of one run's prompts: tickets in issue order, each written only after
/// every earlier ticket was released.
class CursorPromptGate : public std::enable_shared_from_this<CursorPromptGate> {
public:
    static std::shared_ptr<CursorPromptGate> create() { return std::shared_ptr<CursorPromptGate>(new CursorPromptGate()); }

    CursorPromptInputTicket issue_ticket();
    /// Makes every writer still waiting give up; tickets issued before can still be released.
    void close();
    /// Waits until the ticket of `sequence` may write. Fails with "This Cursor turn is no
    /// longer running" once the gate is closed (the closed test comes first).
    boost::asio::awaitable<std::expected<void, std::string>> wait_turn(std::uint64_t sequence);

    /// The sequence whose prompt may be written now.
    std::uint64_t next_to_write() const;
    /// Released sequences not yet passed by the next-to-write number.
    std::set<std::uint64_t> finished() const;

private:
    friend class CursorPromptInputTicket;
    using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    CursorPromptGate() = default;
    void release(std::uint64_t sequence);
    void wake_all();

    mutable std::mutex m_mutex;
    std::set<std::uint64_t> m_finished;
    std::uint64_t m_next_to_issue = 0;
    std::uint64_t m_next_to_write = 0;
    bool m_closed = false;
    std::mutex m_waiters_mutex;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};

/// A prompt's place in the write order. Released exactly once: explicitly, or when dropped.
class CursorPromptInputTicket {
public:
    CursorPromptInputTicket(std::shared_ptr<CursorPromptGate> gate, std::uint64_t sequence);
    CursorPromptInputTicket(CursorPromptInputTicket&& other) noexcept;
    CursorPromptInputTicket& operator=(CursorPromptInputTicket&& other) noexcept;
    CursorPromptInputTicket(const CursorPromptInputTicket&) = delete;
    CursorPromptInputTicket& operator=(const CursorPromptInputTicket&) = delete;
    ~CursorPromptInputTicket();

    std::uint64_t sequence() const { return m_sequence; }
    const std::shared_ptr<CursorPromptGate>& gate() const { return m_gate; }
    /// Marks the sequence finished; later calls do nothing.
    void release();

private:
    std::shared_ptr<CursorPromptGate> m_gate;
    std::uint64_t m_sequence = 0;
};

/// Admission and settlement of one turn's prompts, behind one short lock.
class CursorPromptRun {
public:
    /// The primary prompt's ticket; none once started or closed.
    std::optional<CursorPromptInputTicket> admit_primary();
    /// A steering prompt's ticket, or "Cursor session is still starting" / "Cursor already
    /// finished this turn".
    std::expected<CursorPromptInputTicket, std::string> admit_steer();
    /// Closes the run and its gate; whether the primary prompt had been admitted.
    bool close();
    /// Settles one outstanding prompt; every result, in settle order, when it was the last.
    std::optional<std::vector<CursorPromptResult>> settle(std::optional<CursorPromptResult> result);

    std::uint64_t outstanding() const;
    bool closed() const;
    const std::shared_ptr<CursorPromptGate>& gate() const { return m_gate; }

private:
    mutable std::mutex m_mutex;
    std::vector<CursorPromptResult> m_results;
    std::shared_ptr<CursorPromptGate> m_gate = CursorPromptGate::create();
    std::uint64_t m_outstanding = 0;
    bool m_started = false;
    bool m_closed = false;
    bool m_settled = false;
};

}
