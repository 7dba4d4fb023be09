#pragma once

// The model catalogue: Claude Zedi started once without a conversation, its billing
// confirmed by the initialize exchange, then asked for its model list. The run is bounded
// in time and keeps billing and key changes refused until the process has exited.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "provider_auth/provider_locks.hpp"

namespace tavrin_vazi_lib {

class SharedState;

/// The catalogue run's process, as its clean-up sees it.
class ClaudeModelCatalogChild {
public:
    virtual ~ClaudeModelCatalogChild() = default;
    /// SIGKILL to the process; nothing once it was reaped.
    virtual std::expected<void, std::string> start_kill() = 0;
    /// Whether it has exited, reaping it if so; never waits.
    virtual std::expected<std::optional<process::ExitStatus>, std::string> try_wait() = 0;
    /// Waits until it exits and reaps it.
    virtual boost::asio::awaitable<std::expected<process::ExitStatus, std::string>> wait() = 0;
};

/// The catalogue's time limits: the whole exchange, and the wait for the exit after SIGKILL.
struct ClaudeModelCatalogLimits {
    std::chrono::milliseconds run { 20'000 };
    std::chrono::milliseconds exit_wait { 2'000 };
    /// How often the clean-up task signals and waits again.
    std::chrono::milliseconds reap_interval { 1'000 };
};

/// For tests: replaces the limits (the default ones when given `{}`).
void set_claude_model_catalog_limits(ClaudeModelCatalogLimits limits);

/// The fixed id of the list request.
inline constexpr const char* claude_model_list_request_id = "tavrin-list-models";

/// The models the installed Claude Zedi offers the user's account, as Claude Zedi answered,
/// or one sentence.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> claude_models(SharedState& app);

/// Stops the catalogue process: SIGKILL unless it exited, then a wait of at most `exit_wait`.
/// True when the exit was confirmed (the use lock is then released); otherwise the process
/// and the lock went to `reap_claude_model_catalog` and the answer is false.
boost::asio::awaitable<bool> stop_claude_model_catalog(
    std::unique_ptr<ClaudeModelCatalogChild> child, provider_auth::UseGuard use, ClaudeModelCatalogLimits limits);

/// Repeats SIGKILL and a wait of one interval until the process's exit is confirmed, and only
/// then releases the use lock.
boost::asio::awaitable<void> reap_claude_model_catalog(
    std::unique_ptr<ClaudeModelCatalogChild> child, provider_auth::UseGuard use, std::chrono::milliseconds interval);

}
