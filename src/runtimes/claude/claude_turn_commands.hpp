#pragma once

// The page's commands on a running Claude Zedi turn: steers and their immediate delivery,
// answers to relayed control requests, interrupt with its watchdog, stop (of a running
// turn or a start still in flight) and activity. Every command finds the thread's turn
// under the running-turn registry lock and releases that lock before it writes to Claude
// Zedi's input or waits for a cut-off.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/claude/claude_turn_options.hpp"

namespace tavrin_vazi_lib {

class CommandRegistry;
class ClaudeTurn;
struct ClaudeState;

/// One steer from the page.
struct ClaudeSteerRequest {
    std::string thread_id;
    std::string prompt;
    std::vector<ClaudeAttachment> attachments;
    /// The turn the page means; absent: whatever turn runs in the thread.
    std::optional<std::string> expected_turn_id;
};

/// Writes the steer as a user message to the thread's running turn and answers its id.
/// Refusals that begin "TAVRIN_NOT_DISPATCHED: " wrote nothing.
boost::asio::awaitable<std::expected<std::string, std::string>> claude_turn_steer(ClaudeState& state, ClaudeSteerRequest request);

/// Asks Claude Zedi to deliver a queued steer at once.
boost::asio::awaitable<std::expected<void, std::string>> claude_turn_deliver_steer_now(
    ClaudeState& state, std::string thread_id, std::string expected_turn_id, std::string expected_steer_id);

/// Answers a relayed control request with the page's decision, exactly once.
boost::asio::awaitable<std::expected<void, std::string>> claude_permission_respond(
    ClaudeState& state, std::string thread_id, std::string request_id, nlohmann::json result);

/// Answers a relayed control request with an error, exactly once.
boost::asio::awaitable<std::expected<void, std::string>> claude_control_error(
    ClaudeState& state, std::string thread_id, std::string request_id, std::string message);

/// Asks Claude Zedi to interrupt its work; a watchdog stops the process when the turn
/// still runs after the state's interrupt limit.
boost::asio::awaitable<std::expected<void, std::string>> claude_turn_interrupt(std::shared_ptr<ClaudeState> state, std::string thread_id);

/// The interrupt's watchdog: after the limit, cuts off the turn if it still runs and
/// forgets it once the cut-off is confirmed. Its failures are not reported.
boost::asio::awaitable<void> watch_claude_interrupt(
    std::shared_ptr<ClaudeState> state, std::string thread_id, std::shared_ptr<ClaudeTurn> turn);

/// Stops the thread's turn and any start of it still in flight. A stop naming another
/// turn or start is refused and stops nothing.
boost::asio::awaitable<std::expected<void, std::string>> claude_turn_kill(ClaudeState& state, std::string thread_id,
    std::optional<std::string> expected_turn_id, std::optional<std::string> expected_start_request_id);

/// Whether the thread has a turn that runs or awaits a confirmed cut-off.
boost::asio::awaitable<bool> claude_turn_active(ClaudeState& state, std::string thread_id);

/// Registers `claude_turn_steer`, `claude_turn_deliver_steer_now`, `claude_permission_respond`,
/// `claude_control_error`, `claude_turn_interrupt`, `claude_turn_kill` and `claude_turn_active`.
void register_claude_turn_commands(CommandRegistry& registry);

}
