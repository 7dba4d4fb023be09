#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

/// How bridge calls reach the page: the sender of one "child-agent-request" payload (a
/// sentence when it cannot be sent) and each tool's deadline.
struct InterfaceRelay {
    std::function<std::expected<void, std::string>(const nlohmann::json& payload)> emit;
    std::function<std::chrono::steady_clock::duration(std::string_view tool)> deadline;
};

/// How long a relayed call of `tool` waits for the page.
std::chrono::steady_clock::duration relay_deadline(std::string_view tool);

/// The relay that emits to the page's windows.
InterfaceRelay page_relay();

/// Hands one checked tool call to the page and waits for its answer, for the registration's
/// end or for the tool's deadline. `terminal_scope` is sent as "terminalScope" for the tools
/// that read the project's terminal or commit state.
boost::asio::awaitable<ToolAnswer> relay_tool_call(ChildAgentState& state, const InterfaceRelay& relay,
    std::shared_ptr<ChildAgentSession> session, std::string tool, nlohmann::json arguments);

/// Spawns a child agent for the thread: takes one of its concurrency slots under the lock of
/// its children (or refuses at its limit), hands the call to the page with the destination's
/// provider, model and label, and settles the slot with the answer. A spawn the page has not
/// confirmed by the deadline keeps its slot for a late answer, a claim or a retirement.
boost::asio::awaitable<ToolAnswer> spawn_child_agent(
    ChildAgentState& state, const InterfaceRelay& relay, std::shared_ptr<ChildAgentSession> session, nlohmann::json arguments);

/// The page's answer to request `request_id`: a non-blank `error` fails the call, else
/// `result` (an empty object when absent or null) answers it. Unknown ids change nothing.
boost::asio::awaitable<void> child_agent_respond(
    ChildAgentState& state, std::string request_id, std::optional<nlohmann::json> result, std::optional<std::string> error);

/// Whether session `session_id` is live under `registration_id` and, with a request id, that
/// request still has a call waiting for its answer.
boost::asio::awaitable<bool> child_agent_request_active(
    ChildAgentState& state, std::string session_id, std::string registration_id, std::optional<std::string> request_id);

}
