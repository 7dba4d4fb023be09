#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// The record with which a Claude turn ended, kept for a page that missed it.
struct ClaudeTerminalReceipt {
    std::string thread_id;
    std::string turn_id;
    nlohmann::json receipt;
    /// Bytes of the receipt's compact JSON text.
    std::size_t size = 0;
};

/// The terminal receipts of Claude turns, in memory only: oldest first, one per turn, at
/// most 32 and 8 MiB in total, except that the newest is always kept.
class ClaudeTerminalReceipts {
public:
    static constexpr std::size_t max_receipts = 32;
    static constexpr std::size_t max_bytes = 8'388'608;

    /// A copy of the turn's receipt, if one is kept.
    std::optional<nlohmann::json> get(const std::string& thread_id, const std::string& turn_id) const;
    /// Forgets the turn's receipt, if any.
    void remove(const std::string& thread_id, const std::string& turn_id);

    std::size_t count() const;
    std::size_t total_bytes() const;

private:
    friend void record_claude_terminal_receipt(
        ClaudeTerminalReceipts& receipts, std::string thread_id, std::string turn_id, nlohmann::json receipt);

    void remove_locked(const std::string& thread_id, const std::string& turn_id);

    mutable std::mutex m_mutex;
    std::deque<ClaudeTerminalReceipt> m_queue;
    std::size_t m_total = 0;
};

/// Keeps `receipt` as the turn's receipt, replacing an earlier one of the same turn, then
/// evicts the oldest while the bounds are exceeded.
void record_claude_terminal_receipt(
    ClaudeTerminalReceipts& receipts, std::string thread_id, std::string turn_id, nlohmann::json receipt);

}
