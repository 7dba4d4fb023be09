#pragma once

// Bringing a turn's freshly launched agent to a usable session: introduce the client, open a
// new session or load the thread's, apply the requested model and reasoning effort through
// the session's configuration options, and build the first prompt's content.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/cursor/cursor_turn_options.hpp"

namespace tavrin_vazi_lib {
class NativeStartGuard;
}

namespace tavrin_vazi_lib::cursor {

class CursorProcess;
struct CursorState;

/// What a set-up yields for the turn's first prompt.
struct CursorSession {
    std::string session_id;
    std::vector<nlohmann::json> content;
    /// "applied", "providerDefault" or "unsupported".
    std::string effort_status;
};

/// The effort option of a session and the value to send for the requested effort.
struct CursorConfigChoice {
    std::string config_id;
    std::string value;

    bool operator==(const CursorConfigChoice&) const = default;
};

/// The `mcpServers` of "session/new" and "session/load": the bridge entry alone, or none.
nlohmann::json acp_mcp_servers(const std::optional<ChildAgentBridge>& bridge);

/// The id of the session's model option (the first object of `configOptions` whose
/// `category` is "model"), when it has one.
std::optional<std::string> model_config_id(const nlohmann::json& session_answer);

/// The session's effort option (the first whose "id name" mentions reason, effort or
/// thinking) and the value to send for `effort`: the matching item's own value, else `effort`.
std::optional<CursorConfigChoice> config_option_id(const nlohmann::json& session_answer, const std::string& effort);

/// Whether `model` leaves the choice to the agent: blank, or "auto" in any case.
bool cursor_model_is_automatic(const std::string& model);

/// Runs the set-up for turn `turn_id`; `options.system_prompt` is the one the start settled on.
boost::asio::awaitable<std::expected<CursorSession, std::string>> open_cursor_session(const NativeStartGuard& start,
    std::shared_ptr<CursorProcess> process, CursorTurnOptions options, CursorState& state, std::string turn_id);

}
