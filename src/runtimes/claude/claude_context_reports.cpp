/*
 * Holds the context reports of recent turns in a bounded queue and turns a report into the JSON
 * the page receives. Recording replaces a turn's earlier entry and puts the new one at the back,
 * so the front is the one recorded longest ago and is dropped first. The mutex guards the queue
 * together with its running byte total.
 */
#include "runtimes/claude/claude_context_reports.hpp"

#include <algorithm>

namespace tavrin_vazi_lib {

using json = nlohmann::json;

nlohmann::ordered_json ClaudeContextReport::to_json() const
{
    nlohmann::ordered_json value;
    value["status"] = status;
    value["threadId"] = thread_id;
    value["turnId"] = turn_id;
    value["sampledAt"] = sampled_at ? nlohmann::ordered_json(*sampled_at) : nlohmann::ordered_json(nullptr);
    value["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
    value["report"] = nlohmann::ordered_json::parse(report.dump());
    return value;
}

void ClaudeContextReports::record(ClaudeContextReport report)
{
    // Measured before the lock is taken and before the report is moved away. Invalid UTF-8 is
    // replaced in the measured text instead of throwing.
    std::size_t size = report.report.dump(-1, ' ', false, json::error_handler_t::replace).size();
    std::lock_guard lock(m_mutex);
    auto same = std::find_if(m_queue.begin(), m_queue.end(), [&](const Entry& entry) {
        return entry.report.thread_id == report.thread_id && entry.report.turn_id == report.turn_id;
    });
    if (same != m_queue.end()) {
        m_total -= same->size;
        m_queue.erase(same);
    }
    m_queue.push_back(Entry { std::move(report), size });
    m_total += size;
    // A 33rd turn pushes out the front one. A single summary above the byte limit empties the
    // whole queue, itself included.
    while (!m_queue.empty() && (m_queue.size() > max_reports || m_total > max_bytes)) {
        m_total -= m_queue.front().size;
        m_queue.pop_front();
    }
}

std::optional<ClaudeContextReport> ClaudeContextReports::get(const std::string& thread_id, const std::string& turn_id) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_queue) {
        if (entry.report.thread_id == thread_id && entry.report.turn_id == turn_id)
            return entry.report;
    }
    return std::nullopt;
}

std::size_t ClaudeContextReports::count() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

std::size_t ClaudeContextReports::total_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_total;
}

}
