#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.hpp"

namespace tavrin_vazi_lib {

/// One usage window of the Claude subscription.
struct UsageWindow {
    /// "5h", "Weekly" or "Weekly " and a model group.
    std::string label;
    /// Clamped to 0..100; not a number when Claude Zedi's text said so.
    double usedPercent = 0;
    /// Claude Zedi's own words for when the window resets.
    std::optional<std::string> resetLabel;

    bool operator==(const UsageWindow&) const = default;
};

/// The windows, or the failure code or sentence.
using ClaudeUsageOutcome = std::expected<std::vector<UsageWindow>, std::string>;

/// What a usage request asks about: the page's account name, its runtime path and the
/// authentication generation.
struct ClaudeUsageScope {
    std::string account_key;
    std::optional<std::string> runtime_path;
    std::uint64_t generation = 0;
    bool operator==(const ClaudeUsageScope&) const = default;
};

/// The last registered scope and the last stored outcome, so that requests that waited for
/// a probe share its answer.
struct ClaudeUsageCache {
    std::optional<ClaudeUsageScope> scope;
    std::uint64_t scope_version = 0;
    std::uint64_t completed_probes = 0;
    struct Stored {
        ClaudeUsageOutcome outcome;
        std::uint64_t scope_version = 0;
    };
    std::optional<Stored> outcome;
};

/// The usage record and the gate that lets one probe run at a time.
struct ClaudeUsageRecord {
    /// Taken after the authentication record's mutex, never across a wait.
    std::mutex mutex;
    ClaudeUsageCache cache;
    process::AsyncMutex gate;
};

}
