#pragma once

// What one helper request used, reported once to the page's usage ledger when its exchange
// ends: the model and tier that served it, the token counts and cost the provider reported,
// and how it ended. The record reads the provider's own final events (a Claude Zedi "result"
// line, a Codex "turn.completed", a chat-completions body) and keeps only counts that agree.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "run_discovery/native_arguments.hpp"
#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib::run_discovery {

/// The event the page's usage ledger listens to.
inline constexpr std::string_view helper_usage_event = "background-helper-usage";
/// Counts at or above this are not exact in the page's numbers.
inline constexpr std::uint64_t usage_count_limit = std::uint64_t { 1 } << 53;
/// The longest output line the record looks at.
inline constexpr std::size_t usage_line_limit = 262'144;

/// The seven counters, each absent until a provider reported it.
struct UsageCounters {
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> cached_input;
    std::optional<std::uint64_t> cache_write_input;
    std::optional<std::uint64_t> cache_write_1h_input;
    std::optional<std::uint64_t> output;
    std::optional<std::uint64_t> reasoning_output;
    std::optional<std::uint64_t> total;
};

/// The usage record of one exchange.
class HelperUsageObserver {
public:
    HelperUsageObserver(std::string provider, std::string model, bool fast, std::string purpose);

    /// Takes one JSON value of the provider's output; only final events change the record.
    void observe(const nlohmann::json& value);
    /// Feeds raw output: every complete line that is one JSON value is observed.
    void feed(std::string_view piece);
    /// Observes the last line when it had no line feed.
    void finish_line();

    /// The report's payload, keys in the page's order; `cancelled` overrides the outcome.
    nlohmann::ordered_json payload(bool cancelled) const;

    std::string execution_id;
    std::string provider;
    std::string model;
    std::string model_source = "requested";
    std::string purpose;
    std::optional<std::string> service_tier;
    std::string service_tier_source = "unknown";
    std::optional<std::string> requested_service_tier;
    std::string outcome = "unknown";
    std::string token_availability = "unavailable";
    std::optional<UsageCounters> usage;
    std::optional<double> reported_cost;

private:
    void observe_line();

    std::string m_pending_line;
    bool m_line_too_long = false;
    std::uint64_t m_final_events = 0;
    bool m_turn_settled = false;
    bool m_complete = true;
    bool m_frozen = false;
    bool m_model_conflict = false;
    bool m_tier_conflict = false;
};

/// The purpose a report names for a request of this kind.
std::string usage_purpose(NativeTaskKind kind, bool checks = false);

/// Where reports go: the page's event by default; tests keep them.
using UsageReportSink = std::function<void(const std::string& payload_text)>;
UsageReportSink page_usage_sink();

/// One exchange's record, reported when the guard ends, only if it was dispatched.
class HelperUsageGuard {
public:
    HelperUsageGuard(UsageReportSink sink, std::string provider, std::string model, bool fast, NativeTaskKind kind,
        std::shared_ptr<ActiveDiscovery> entry, bool checks = false);
    HelperUsageGuard(const HelperUsageGuard&) = delete;
    HelperUsageGuard& operator=(const HelperUsageGuard&) = delete;
    ~HelperUsageGuard();

    /// The request is on its way to the provider: from now on its end is reported.
    void dispatch();
    void outcome(std::string text);

    struct Record {
        explicit Record(HelperUsageObserver first)
            : observer(std::move(first))
        {
        }
        std::mutex lock;
        HelperUsageObserver observer;
    };
    const std::shared_ptr<Record>& record() const { return m_record; }

private:
    UsageReportSink m_sink;
    std::shared_ptr<Record> m_record;
    std::shared_ptr<ActiveDiscovery> m_entry;
    std::atomic<bool> m_dispatched = false;
};

}
