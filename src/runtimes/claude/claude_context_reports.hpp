#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// How full a Claude turn's context window is, as the page gets it.
struct ClaudeContextReport {
    /// "live", "cached" or "unavailable".
    std::string status;
    std::string thread_id;
    std::string turn_id;
    /// When the summary was read, in milliseconds since the Unix epoch.
    std::optional<std::int64_t> sampled_at;
    /// Why the report is not live.
    std::optional<std::string> reason;
    /// The summary as Claude Zedi gave it; null when there is none.
    nlohmann::json report;

    /// {status, threadId, turnId, sampledAt, reason, report}, in this order.
    nlohmann::ordered_json to_json() const;
};

/// The latest live report of each turn, oldest first: at most 32, and at most 2 MiB of
/// summaries in total.
class ClaudeContextReports {
public:
    static constexpr std::size_t max_reports = 32;
    static constexpr std::size_t max_bytes = 2'097'152;

    /// Keeps `report` as its turn's latest, then drops the oldest while a bound is exceeded.
    void record(ClaudeContextReport report);
    /// A copy of the turn's stored report, if any.
    std::optional<ClaudeContextReport> get(const std::string& thread_id, const std::string& turn_id) const;

    std::size_t count() const;
    std::size_t total_bytes() const;

private:
    struct Entry {
        ClaudeContextReport report;
        std::size_t size = 0;
    };

    mutable std::mutex m_mutex;
    std::deque<Entry> m_queue;
    std::size_t m_total = 0;
};

}
