#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::agents {

/// Serves the sub-agent bridge on standard input and output for one agent and answers
/// the process's exit status: 0 at the end of input, 1 on any failure.
int run_stdio_bridge(const std::string& path);

/// The JSON-RPC error answer for a request's `id`.
nlohmann::json mcp_error(nlohmann::json id, std::int64_t code, std::string message);

/// What the bridge process answers itself: nothing for a message without `id`,
/// `std::nullopt` inside for "tools/list" and "tools/call" (they go to the application), else
/// the answer.
struct LocalResponse {
    bool relayed = false;
    std::optional<nlohmann::json> answer;
};
LocalResponse bridge_session_local_response(std::string_view method, const nlohmann::json* id, const std::string& instructions);

/// The answer of a "tools/call" for `tool`'s result or failure (`is_error`); the project
/// tools that agents call often are answered compactly and within bounds.
nlohmann::json mcp_call_response(const nlohmann::json& id, std::string_view tool, const nlohmann::json& value, bool is_error);

/// Whether `url` is exactly "http://127.0.0.1:{port}/{64 lower-case hex}"; answers the port.
std::optional<unsigned short> loopback_bridge_port(std::string_view url);

}
