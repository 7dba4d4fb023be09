/*
 * Keeps the closing records of turns in one queue with a running byte total, both guarded by the
 * same mutex. Recording drops the turn's earlier receipt, appends the new one at the back and
 * evicts from the front. The total must equal the sum of the stored sizes, so each removal also
 * subtracts the entry's size.
 */
#include "runtimes/claude/claude_terminal_receipts.hpp"

#include <algorithm>

namespace tavrin_vazi_lib {

namespace {

// The predicate holds references to both ids, so it must not outlive them.
auto same_turn(const std::string& thread_id, const std::string& turn_id)
{
    return [&](const ClaudeTerminalReceipt& kept) { return kept.thread_id == thread_id && kept.turn_id == turn_id; };
}

}

std::optional<nlohmann::json> ClaudeTerminalReceipts::get(const std::string& thread_id, const std::string& turn_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = std::find_if(m_queue.begin(), m_queue.end(), same_turn(thread_id, turn_id));
    if (found == m_queue.end())
        return std::nullopt;
    return found->receipt;
}

void ClaudeTerminalReceipts::remove(const std::string& thread_id, const std::string& turn_id)
{
    std::lock_guard lock(m_mutex);
    remove_locked(thread_id, turn_id);
}

// The caller must already hold `m_mutex`, which is not recursive. Sizes are subtracted before the
// erase, while the entries still exist.
void ClaudeTerminalReceipts::remove_locked(const std::string& thread_id, const std::string& turn_id)
{
    auto match = same_turn(thread_id, turn_id);
    for (const auto& kept : m_queue)
        if (match(kept))
            m_total -= kept.size;
    std::erase_if(m_queue, match);
}

std::size_t ClaudeTerminalReceipts::count() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

std::size_t ClaudeTerminalReceipts::total_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_total;
}

void record_claude_terminal_receipt(
    ClaudeTerminalReceipts& receipts, std::string thread_id, std::string turn_id, nlohmann::json receipt)
{
    // Measured before the lock: a large record must not stall the other turns' readers.
    std::size_t size = receipt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    std::lock_guard lock(receipts.m_mutex);
    // Has to run before the ids are moved into the new entry.
    receipts.remove_locked(thread_id, turn_id);
    receipts.m_queue.push_back({ std::move(thread_id), std::move(turn_id), std::move(receipt), size });
    receipts.m_total += size;
    // Receipts of 5 MiB and then 4 MiB exceed the 8 MiB limit, so the first goes; a lone 10 MiB
    // receipt stays until another turn's arrives.
    while (receipts.m_queue.size() > 1
        && (receipts.m_queue.size() > ClaudeTerminalReceipts::max_receipts || receipts.m_total > ClaudeTerminalReceipts::max_bytes)) {
        receipts.m_total -= receipts.m_queue.front().size;
        receipts.m_queue.pop_front();
    }
}

}
