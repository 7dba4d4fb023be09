#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib {

class SharedState;
class ClaudeTurn;
struct ClaudeState;

/// Stops every running Claude Zedi turn at exit, blocking the calling (main) thread; every
/// wait is bounded. Writes nothing and answers nothing.
void shutdown_claude_at_exit(SharedState& state);

/// Takes every turn out of the running-turn registry, waiting at most the exit's registry
/// limit for its lock; none when the lock was not had in time.
boost::asio::awaitable<std::optional<std::vector<std::shared_ptr<ClaudeTurn>>>> take_claude_turns_for_exit(ClaudeState& claude);

/// Cuts the turn off within `limit`; true only when the cut-off confirmed the exit in time.
boost::asio::awaitable<bool> cut_off_claude_turn_for_exit(std::shared_ptr<ClaudeTurn> turn, std::chrono::milliseconds limit);

/// What the exit did, for the caller's tests.
struct ClaudeExitReport {
    std::size_t turns = 0;
    std::size_t confirmed = 0;
    /// Turns whose child another task held, left alone.
    std::size_t skipped = 0;
    /// Whether the exit list was used (the registry stayed locked or a child was held).
    bool killed_listed = false;
};

/// The whole exit of the Claude Zedi state, as a task.
boost::asio::awaitable<ClaudeExitReport> shut_down_claude(std::shared_ptr<ClaudeState> claude);

}
