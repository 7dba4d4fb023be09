#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/bridge_server.hpp"
#include "agents/child_agent_state.hpp"
#include "agents/session_options.hpp"

namespace tavrin_vazi_lib::agents {

/// None without a path; else the path with every link resolved when it names a directory, or
/// the sentence why it cannot serve as the project folder.
std::expected<std::optional<std::filesystem::path>, std::string> resolve_execution_folder(const std::optional<std::string>& project_path);

/// The launch of `existing` when a start with `options` may hand it out again unchanged: both
/// are child mailboxes with equal settings and the registration's files still say what they
/// said when written. Called with the sessions' lock held.
std::optional<ChildAgentLaunch> reusable_managed_child_launch(const ChildAgentSession& existing, const ChildAgentSessionOptions& options,
    const std::optional<std::filesystem::path>& execution_folder, std::uint32_t max_concurrent, const std::string& url,
    const nlohmann::json& catalog);

/// The bridge services of the running application: catalogues and instructions built from
/// each session, and the page as the carrier of relayed tools.
std::shared_ptr<const BridgeServices> application_bridge_services(std::shared_ptr<ChildAgentState> state);

/// Opens (or re-opens) the thread's bridge registration: checks the options, makes sure the
/// loopback server runs, writes the registration's files and records it.
boost::asio::awaitable<std::expected<ChildAgentLaunch, std::string>> register_session(
    std::shared_ptr<ChildAgentState> state, std::shared_ptr<const BridgeServices> services, ChildAgentSessionOptions options);

}
