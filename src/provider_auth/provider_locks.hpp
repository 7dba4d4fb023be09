#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_rw_lock.hpp"
#include "provider_auth/provider_auth_state.hpp"

namespace tavrin_vazi_lib {
struct ClaudeState;
struct RuntimeState;
}

// Runs of a provider and changes of its billing, key or sign-in never overlap: a run holds a
// use guard for as long as it works with the provider's credentials, a change holds the
// change guard from its first step to its last.

namespace tavrin_vazi_lib::provider_auth {

/// A run's hold on its provider; dropping it ends the use.
using UseGuard = process::AsyncRwLock::ReadGuard;
/// A change's hold on its provider; no run of that provider starts while it is held.
using ChangeGuard = process::AsyncRwLock::WriteGuard;

/// Starts a use without waiting; refused while a change of the provider holds or waits.
std::expected<UseGuard, std::string> begin_use(ProviderAuthState& state, AuthProvider provider);

/// Waits for the runs of the provider to end, at most the state's change wait (3 seconds),
/// and answers the change guard; new runs are refused meanwhile.
boost::asio::awaitable<std::expected<ChangeGuard, std::string>> begin_change(
    ProviderAuthState& state, AuthProvider provider);

/// Refuses while a Claude start is pending or a Claude turn runs. Its callers hold the
/// Anthropic change guard.
boost::asio::awaitable<std::expected<void, std::string>> ensure_claude_idle(
    const ClaudeState& claude, const RuntimeState& runtime);

}
