#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "runtimes/common/runtime_discovery_types.hpp"

namespace tavrin_vazi_lib {

/// One gate of the installed Claude Zedi version.
enum class VersionGate {
    Supported,
    Unsupported,
    /// No version text, or one whose first word is not a version.
    Undecided,
};

/// The five gate answers of one Claude Zedi executable, all from one version text.
struct ClaudeVersionGates {
    ExecutableIdentity identity;
    std::chrono::steady_clock::time_point checked_at;
    VersionGate prompt_snapshot = VersionGate::Undecided;
    VersionGate native_subagents = VersionGate::Undecided;
    VersionGate native_background = VersionGate::Undecided;
    VersionGate haiku55 = VersionGate::Undecided;
    VersionGate model_compaction = VersionGate::Undecided;

    /// All five answers from one version text (none: all undetermined).
    static ClaudeVersionGates from_version(ExecutableIdentity identity, std::chrono::steady_clock::time_point checked_at,
        const std::optional<std::string_view>& version);
};

/// The version-gate cache the Claude runtime keeps in its state.
using ClaudeVersionGateCache = process::AsyncLocked<std::optional<ClaudeVersionGates>>;

/// Brings the cache up to date for `executable` before a turn start reads any gate: a
/// determined entry for the same file is kept, an undetermined one for 30 seconds;
/// otherwise the version is read (through the version cache) and stored, unless the
/// file changed meanwhile (then the cache is cleared). Answers whether the prompt-snapshot
/// gate passed for this start.
boost::asio::awaitable<bool> refresh_claude_version_gates(ClaudeVersionGateCache& cache, std::filesystem::path executable);

/// Which gate a start reads after the refresh.
enum class ClaudeGate {
    PromptSnapshot,
    NativeSubagents,
    NativeBackground,
    Haiku55,
    ModelCompaction,
};

/// True only when the cache holds an entry for this very executable (as it is now) whose
/// answer for `gate` is supported.
boost::asio::awaitable<bool> claude_gate_passed(ClaudeVersionGateCache& cache, std::filesystem::path executable, ClaudeGate gate);

/// The Haiku 5.5 gate as the runtime status reports it.
boost::asio::awaitable<bool> claude_version_verified(ClaudeVersionGateCache& cache, std::filesystem::path executable);

}
