#pragma once

// What the Claude account check and the subscription sign-in keep for the process: the
// last check's result, the launch verification record, and the way to reach a running
// sign-in to cancel it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/async_mutex.hpp"
#include "base/process/child_process.hpp"
#include "provider_auth/provider_auth_state.hpp"

namespace tavrin_vazi_lib {

/// The result of a Claude account check, and the answer of `claude_runtime_status`.
struct ClaudeRuntimeStatus {
    /// The Claude Zedi executable was found.
    bool available = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    /// Subscription billing: signed in with the subscription; API-key billing: a key is saved.
    bool logged_in = false;
    /// The check got an answer it could judge.
    bool auth_verified = false;
    std::optional<std::string> auth_method;
    std::optional<std::string> email;
    std::optional<std::string> subscription_type;
    /// The Claude billing choice; none when it could not be read.
    std::optional<provider_auth::BillingChoice> billing;
    /// Sentences for the user, joined by single spaces.
    std::optional<std::string> warning;

    bool operator==(const ClaudeRuntimeStatus&) const = default;
};

/// The sign-in process as the sign-in drives it: the started Claude Zedi child, or a
/// stand-in in tests.
class ClaudeLoginProcess {
public:
    virtual ~ClaudeLoginProcess() = default;
    /// Waits until the process exits and reaps it; may be cancelled.
    virtual boost::asio::awaitable<std::expected<process::ExitStatus, std::string>> wait() = 0;
    /// Asks the system to kill the process; nothing once it was reaped.
    virtual std::expected<void, std::string> start_kill() = 0;
    /// Whether the process has exited, reaping it if so; never waits.
    virtual std::expected<std::optional<process::ExitStatus>, std::string> try_wait() = 0;
};

/// Starts the sign-in process for a built command.
using ClaudeLoginStarter = std::function<std::expected<std::unique_ptr<ClaudeLoginProcess>, std::string>(
    const process::Command&, boost::asio::any_io_executor)>;

/// Carries the cancel signal to a waiting sign-in; closing it cancels as well.
using ClaudeLoginCancelChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

/// The account check's cache, the launch verification record and the sign-in's cancel slot.
struct ClaudeAccountState {
    /// Guards the check cache; taken after the authentication record's mutex, never across
    /// a wait.
    std::mutex check_mutex;
    /// Checks finished so far.
    std::uint64_t completed_checks = 0;
    /// The generation the cached result was made for.
    std::uint64_t cached_generation = 0;
    std::optional<ClaudeRuntimeStatus> cached_result;
    /// One check runs at a time; it is held for the whole check.
    process::AsyncMutex check_permit;

    /// A launch verified recently: (generation, billing choice, when).
    struct LaunchVerification {
        std::uint64_t generation = 0;
        provider_auth::BillingChoice billing = provider_auth::BillingChoice::subscription;
        std::chrono::steady_clock::time_point recorded_at;
    };
    std::mutex launch_mutex;
    std::optional<LaunchVerification> launch_verification;

    /// The running sign-in's cancel channel while it waits for the browser; never held
    /// together with another lock.
    std::mutex login_cancel_mutex;
    std::shared_ptr<ClaudeLoginCancelChannel> login_cancel;

    /// Starts the sign-in process; empty: the real Claude Zedi child.
    ClaudeLoginStarter login_starter;
};

/// How long the account commands wait for Claude Zedi.
struct ClaudeAccountLimits {
    /// The account status run, from its start.
    std::chrono::milliseconds status_deadline = std::chrono::seconds(15);
    /// The browser sign-in.
    std::chrono::milliseconds login_deadline = std::chrono::seconds(300);
    /// A killed sign-in process's exit.
    std::chrono::milliseconds login_kill_wait = std::chrono::seconds(2);
};

/// The limits in force.
ClaudeAccountLimits claude_account_limits();
/// Replaces the limits (tests shorten them).
void set_claude_account_limits(const ClaudeAccountLimits& limits);

}
