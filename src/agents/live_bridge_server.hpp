#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib::agents {

struct ChildAgentState;

/// The argument that starts the application as a bridge process.
inline constexpr const char* bridge_argument = "--brenvolt-agent-bridge";
/// The MCP server name the application's own bridge goes by.
inline constexpr const char* bridge_server_name = "tavrin_agents";

/// An MCP server entry as an agent's configuration gives it.
struct BridgeServerEntry {
    std::string name;
    std::string command;
    std::vector<std::string> args;
};

/// The running application's own executable.
std::filesystem::path own_executable();

/// The bridge program's file name, installed beside the application's executable.
inline constexpr const char* bridge_program_name = "tavrin-agent-bridge";

/// The program agents start as their bridge: the bridge program beside the running
/// application, or the application itself (its bridge mode takes the same arguments) where
/// there is none. Empty when the application's own path cannot be read.
std::filesystem::path bridge_executable();

/// Whether the entry is this application's own live bridge: the bridge's name, the bridge
/// program agents are given as its command (compared as paths) and exactly the bridge argument and the
/// "session.json" of a live bridge session. Takes the sessions' lock itself.
boost::asio::awaitable<bool> is_live_bridge_server(ChildAgentState& state, BridgeServerEntry entry);

}
