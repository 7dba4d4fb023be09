#pragma once

// The sub-agent bridge's own answer to its parent-messaging tools: a root agent's call of
// `message_parent` or `read_parent_messages` is allowed without the user only when the turn's
// bridge configuration belongs to a live registration whose files are intact and whose
// session file carries the registration's token. Any failed check says nothing: the request
// simply goes on to the turn's other rules.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/claude/claude_turn_reader.hpp"

namespace tavrin_vazi_lib {

namespace agents {
struct ChildAgentState;
}

/// What the bridge allow knows of its turn.
struct ClaudeBridgeTurn {
    /// The "mcp.json" Claude Zedi was started with.
    std::filesystem::path bridge_config;
    std::string permission;
    /// The turn's project folder as given.
    std::string cwd;
};

/// The bridge allow for one control request event: the control response to write, or
/// nothing. The bridge's locks are released before it answers.
boost::asio::awaitable<std::optional<nlohmann::json>> claude_bridge_allow(
    agents::ChildAgentState& bridge, const ClaudeBridgeTurn& turn, const nlohmann::json& event);

/// `claude_bridge_allow` bound to the bridge state and the turn, for the turn's reader.
ClaudeBridgeAllow make_claude_bridge_allow(std::shared_ptr<agents::ChildAgentState> bridge, ClaudeBridgeTurn turn);

}
