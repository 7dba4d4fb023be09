#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib::agents {

struct ChildAgentState;

/// What an agent turn start reads of one live bridge registration.
struct BridgeRegistrationView {
    /// The registration's folder, which holds "session.json" and "mcp.json".
    std::filesystem::path folder;
    /// Whether it lists sub-agent targets (a delegation bridge).
    bool has_targets = false;
    std::string provider;
    std::string permission;
};

/// The live registration whose "mcp.json" is `config` (compared component by component), or none.
boost::asio::awaitable<std::optional<BridgeRegistrationView>> find_bridge_registration(
    ChildAgentState& state, std::filesystem::path config);

}
