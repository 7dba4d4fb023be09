#pragma once

// The bridge's language tools, answered in the core: an agent's code question to a fresh
// language server, the project's language-tool statuses, and the installation of one tool.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

/// The tool ids a status call reports: nothing for the whole catalogue, a list, or a refusal.
std::expected<std::optional<std::vector<std::string>>, std::string> status_ids(
    const std::filesystem::path& project, const nlohmann::json& arguments);

/// "full" passes; otherwise the sentence for the thread's permission.
std::expected<void, std::string> validate_language_install_permission(std::string_view permission);

boost::asio::awaitable<ToolAnswer> language_tool_query(std::shared_ptr<ChildAgentSession> session, nlohmann::json arguments);
boost::asio::awaitable<ToolAnswer> language_tools_status(std::shared_ptr<ChildAgentSession> session, nlohmann::json arguments);
boost::asio::awaitable<ToolAnswer> install_language_tool(std::shared_ptr<ChildAgentSession> session, nlohmann::json arguments);

/// The overall limit of one language query as the bridge sees it; tests shorten it.
std::chrono::milliseconds& bridge_query_limit();

}
