#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "runtimes/common/runtime_discovery_types.hpp"

namespace tavrin_vazi_lib {

/// One gate of the installed Claude Zedi version.
enum class VersionGate {
    Supported,
    Unsupported,
    Undecided,
};

/// What the Claude turn start found out about one Claude Zedi executable's version.
struct ClaudeVersionGates {
    ExecutableIdentity identity;
    std::chrono::steady_clock::time_point checked_at;
    VersionGate prompt_snapshot = VersionGate::Undecided;
    VersionGate native_subagents = VersionGate::Undecided;
    VersionGate native_background = VersionGate::Undecided;
    VersionGate haiku55 = VersionGate::Undecided;
    VersionGate model_compaction = VersionGate::Undecided;
};

/// The version-gate cache the Claude runtime keeps in its state; written by its turn
/// start, read here.
using ClaudeVersionGateCache = process::AsyncLocked<std::optional<ClaudeVersionGates>>;

/// True only when the cache holds a still-valid entry for this very executable whose
/// Haiku 5.5 gate passed. An entry with an undecided prompt-snapshot gate counts for 30
/// seconds; others while the executable is unchanged.
boost::asio::awaitable<bool> claude_version_verified(ClaudeVersionGateCache& cache, std::filesystem::path executable);

}
