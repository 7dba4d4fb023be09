#pragma once

// Signing Claude Zedi in to the user's Claude subscription: Claude Zedi's own browser
// sign-in, bounded in time, cancellable from the page, and confirmed by its account status.
// No Claude work and no other Anthropic billing or key change overlaps with it.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/process/child_process.hpp"
#include "provider_auth/provider_locks.hpp"
#include "runtimes/claude/claude_account_state.hpp"

namespace tavrin_vazi_lib {

class SharedState;

/// The answer the page takes as a cancellation rather than a failure.
inline constexpr const char* claude_login_cancelled = "Claude sign-in was cancelled.";

/// Starts the sign-in process as a Claude Zedi child.
std::expected<std::unique_ptr<ClaudeLoginProcess>, std::string> start_claude_login_process(
    const process::Command& command, boost::asio::any_io_executor executor);

/// Runs the subscription sign-in to its end: nothing when Claude Zedi confirms the sign-in,
/// otherwise the sentence for the user. `app` must outlive a sign-in handed to the
/// background (the application's shared state does).
boost::asio::awaitable<std::expected<void, std::string>> claude_login(SharedState& app);

/// Sends the running sign-in the cancel signal; true when a sign-in still listening got it.
bool claude_login_cancel(SharedState& app);

/// Takes over a sign-in process that did not confirm its exit, with the Anthropic change
/// guard: kills and reaps it, retrying every second, then moves the authentication
/// generation on and releases the guard.
boost::asio::awaitable<void> reap_claude_login(
    SharedState& app, std::unique_ptr<ClaudeLoginProcess> process, provider_auth::ChangeGuard change_guard);

}
