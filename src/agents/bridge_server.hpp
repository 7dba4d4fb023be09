#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

/// Whether two secrets are equal. Texts of equal length are compared over their whole
/// length without stopping at the first difference; other lengths are unequal at once.
bool tokens_equal(std::string_view left, std::string_view right);

/// How long the server keeps a bridge process's connection open between requests. A bridge
/// process posts every request over one kept connection; the server closes a connection
/// that has waited `idle` for its next request (or for the rest of one), and one that has
/// carried `requests` requests once its last answer is written.
struct BridgeConnectionLimits {
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    std::size_t requests = 1000;
};

/// What the bridge server asks of the rest of the application for a session: its tool
/// catalogue (a JSON array of tool descriptions), the instructions agents get with it, and
/// the road of tools the page carries out; and how long it keeps connections.
struct BridgeServices {
    std::function<nlohmann::json(const ChildAgentSession&)> catalog;
    std::function<std::string(const nlohmann::json& catalog, const std::string& provider)> instructions;
    std::function<boost::asio::awaitable<ToolAnswer>(std::shared_ptr<ChildAgentSession>, std::string tool, nlohmann::json arguments)>
        relay;
    BridgeConnectionLimits connections;
};

/// One request body of a bridge process.
struct BridgeRequest {
    std::string session;
    std::string method;
    std::string tool;
    nlohmann::json arguments;
};

/// An HTTP answer of the bridge server: the status and the body's text.
struct BridgeResponse {
    unsigned status = 200;
    std::string body;
    /// Whether the body is JSON; otherwise it is a short plain text.
    bool json = true;
};

/// The answer whose body is the value's compact JSON text.
BridgeResponse json_response(unsigned status, const nlohmann::json& value);

/// Reads a request body: JSON (else 400) holding one object with the strings `session` and
/// `method`, optionally the string `tool` and any `arguments`, none of them twice (else 422).
std::expected<BridgeRequest, BridgeResponse> parse_bridge_request(std::string_view body);

/// Carries out one tool call of a live session: shared checks, then the road by tool name.
boost::asio::awaitable<ToolAnswer> dispatch_tool_call(
    ChildAgentState& state, const BridgeServices& services, std::shared_ptr<ChildAgentSession> session, std::string tool, nlohmann::json arguments);

/// Answers one request that reached the token route with `segment` as its path.
boost::asio::awaitable<BridgeResponse> handle_bridge_request(std::shared_ptr<ChildAgentState> state,
    std::shared_ptr<const BridgeServices> services, std::string path_token, std::string segment, BridgeRequest request);

/// The running server's address and path token.
struct BridgeServerAddress {
    std::string url;
    std::string token;
};

/// The application's loopback bridge server, started on 127.0.0.1 at a port the system
/// chooses when none runs or the last one's serving has ended.
boost::asio::awaitable<std::expected<BridgeServerAddress, std::string>> ensure_bridge_server(
    std::shared_ptr<ChildAgentState> state, std::shared_ptr<const BridgeServices> services);

}
