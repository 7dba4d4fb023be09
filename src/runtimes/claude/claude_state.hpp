#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "provider_auth/claude_usage_state.hpp"
#include "runtimes/claude/claude_account_state.hpp"
#include "runtimes/claude/claude_automatic_answers.hpp"
#include "runtimes/claude/claude_context_reports.hpp"
#include "runtimes/claude/claude_terminal_receipts.hpp"
#include "runtimes/claude/claude_timeouts.hpp"
#include "runtimes/claude/claude_turn.hpp"
#include "runtimes/common/claude_version_gates.hpp"
#include "runtimes/common/native_start_registry.hpp"

namespace tavrin_vazi_lib {

/// Whether Claude Zedi's account was checked since billing, the Anthropic key or the
/// sign-in last changed: a generation that every such change moves on, and whether the
/// account check approved the current one.
struct ClaudeAuthRecord {
    /// Guards the generation and every write of `verified`.
    std::mutex mutex;
    std::uint64_t generation = 0;
    /// Written under the mutex only; may be read without it.
    std::atomic<bool> verified { false };
};

/// One Claude Zedi process the application started, as the exit finds it by id.
struct ClaudeExitProcess {
    std::uint32_t pid = 0;
    /// The process's start time when it was spawned (0 when it could not be read).
    std::uint64_t start_time = 0;
};

/// Every turn's process until its end is confirmed, behind a plain mutex: the exit reaches
/// them even while the running-turn registry stays locked.
struct ClaudeExitList {
    std::mutex mutex;
    std::map<std::string, ClaudeExitProcess> by_turn;
};

/// Running Claude Zedi turns by thread, terminal receipts, context reports and the
/// authentication generation.
struct ClaudeState {
    /// Claude starts still in flight, by thread.
    std::shared_ptr<NativeStartRegistry> start_registry = NativeStartRegistry::create();
    /// The running turns, one per thread.
    ClaudeTurnRegistry turns;
    /// The gate answers of the installed Claude Zedi, by executable identity.
    ClaudeVersionGateCache version_gates;
    ClaudeTerminalReceipts receipts;
    ClaudeContextReports context_reports;
    ClaudeTimeouts timeouts;
    ClaudeAuthRecord auth;
    ClaudeAccountState account;
    ClaudeExitList exit_processes;
    /// The permissions the user allowed for the session, by thread, for the later turns.
    ClaudeSessionAllowances session_allowances;
    /// The subscription usage probe's scope, shared outcome and gate.
    ClaudeUsageRecord usage;
};

}
