#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/bridge_session_file.hpp"
#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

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

/// The text of a registration's "mcp.json": one line of compact JSON that starts
/// `executable` with the bridge argument and `session_file`.
std::string mcp_config_text(const std::string& executable, const std::string& session_file);

/// The folder and launch of a new registration.
struct RegistrationFiles {
    std::filesystem::path folder;
    ChildAgentLaunch launch;
};

/// Makes a new registration folder inside `root`, named by a random UUID and private
/// (0700), and writes its "session.json" and "mcp.json" (0600). `executable` is the program
/// agents start. A failure deletes what was made.
std::expected<RegistrationFiles, std::string> create_registration_files(const std::filesystem::path& root,
    const std::filesystem::path& executable, const BridgeSessionFile& session_file, std::vector<std::string> tool_names);

/// Answers the launch of a recorded registration that may serve again in place of a new one.
using ReuseCheck = std::function<std::optional<ChildAgentLaunch>(const ChildAgentSession& existing)>;

/// Records `session` under its session id. A registration it replaces hands over the
/// thread's children and, unless it was a child mailbox, its session-end flag; it is
/// cancelled and its folder deleted. `known` and `finished` children are added to the
/// thread's registry. When `reuse` answers a launch for the recorded registration, nothing
/// changes and that launch is answered.
boost::asio::awaitable<std::optional<ChildAgentLaunch>> record_registration(ChildAgentState& state,
    std::shared_ptr<ChildAgentSession> session, std::vector<std::string> known, std::vector<std::string> finished, ReuseCheck reuse = {});


/// Ends session `session_id`: its registration leaves the table, both of its flags are set,
/// its folder is deleted and the reservations of its detached spawns are given back.
boost::asio::awaitable<void> end_bridge_session(ChildAgentState& state, std::string session_id);

/// Stops the tool calls of a managed root registration while its session id stays recorded:
/// true when the registration under `session_id` (and `registration_id`, when given) was one.
boost::asio::awaitable<std::expected<bool, std::string>> revoke_root_registration(
    ChildAgentState& state, std::string session_id, std::optional<std::string> registration_id);

}
